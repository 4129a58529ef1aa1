// The pages' request cache and its defaults.
import { QueryCache, QueryClient } from "@tanstack/react-query";

export function createQueryClient(): QueryClient {
  return new QueryClient({
    queryCache: new QueryCache({
      onError: (error, query) => console.error("Request failed for key", JSON.stringify(query.queryKey), error),
    }),
    defaultOptions: {
      queries: {
        refetchOnWindowFocus: false,
        refetchOnReconnect: true,
        refetchInterval: false,
        // Requests for one key within 2,000 ms share one answer.
        staleTime: 2000,
        retry: 3,
        retryDelay: 5000,
      },
    },
  });
}
