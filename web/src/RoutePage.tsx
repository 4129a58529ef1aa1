// The base page of a route until its real content lands: names the route it answers.
export function RoutePage({ route }: { route: string }) {
  return (
    <main data-route={route}>
      <h1>Pellix</h1>
    </main>
  );
}
