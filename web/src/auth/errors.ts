// The sign-in error type of the pages and the mapping of any failure onto it.

export type AuthErrorCode =
  | "NETWORK_ERROR"
  | "INVALID_CREDENTIALS"
  | "TOKEN_EXPIRED"
  | "PERMISSION_DENIED"
  | "UNKNOWN_ERROR";

export class AuthError extends Error {
  readonly code: AuthErrorCode;
  readonly originalError: unknown;

  constructor(message: string, code: AuthErrorCode, originalError?: unknown) {
    super(message);
    this.name = "AuthError";
    this.code = code;
    this.originalError = originalError;
  }
}

const kRules: Array<[string[], string, AuthErrorCode]> = [
  [["fetch", "network", "NetworkError"], "Network error occurred during authentication", "NETWORK_ERROR"],
  [["expired", "invalid token", "token"], "Authentication token has expired", "TOKEN_EXPIRED"],
  [["permission", "unauthorized", "403", "401"], "Permission denied", "PERMISSION_DENIED"],
  [["credentials", "invalid", "login"], "Invalid credentials", "INVALID_CREDENTIALS"],
];

// Maps any failure to an `AuthError`: an `AuthError` passes unchanged; an error by its message
// (case-sensitive, first rule that matches); a plain string keeps its text; anything else is an
// unknown error. The original failure is kept as `originalError`.
export function toAuthError(error: unknown): AuthError {
  if (error instanceof AuthError) return error;
  if (error instanceof Error) {
    for (const [needles, message, code] of kRules) {
      if (needles.some((n) => error.message.includes(n))) return new AuthError(message, code, error);
    }
    return new AuthError(error.message, "UNKNOWN_ERROR", error);
  }
  if (typeof error === "string") return new AuthError(error, "UNKNOWN_ERROR", error);
  return new AuthError("An unknown authentication error occurred", "UNKNOWN_ERROR", error);
}

// The text of a failure as the pages compare it: an error's message, else its string form.
export function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  return String(error);
}
