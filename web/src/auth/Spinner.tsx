export function Spinner({ label }: { label?: string }) {
  return (
    <div className="pellix-spinner min-h-screen" role="status">
      <div className="pellix-loading-ring" aria-hidden="true" />
      {label ? <p>{label}</p> : null}
    </div>
  );
}
