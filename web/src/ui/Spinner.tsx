// A small ring in the brand colour; `label` names it for assistive technology.
import { cx } from "./cx";

export function Spinner({ size = "md", label, className }: { size?: "sm" | "md" | "lg"; label?: string; className?: string }) {
  const dims = size === "sm" ? "size-4 border-2" : size === "lg" ? "size-10 border-4" : "size-6 border-[3px]";
  return (
    <span
      role={label ? "status" : undefined}
      aria-label={label}
      aria-hidden={label ? undefined : true}
      className={cx("inline-block animate-spin rounded-full border-neutral-400/30 border-t-brand", dims, className)}
    />
  );
}
