// What an address without a page shows.
export const NotFoundTitle = "Not found";
export const NotFoundText = "There is nothing at this address.";

export function NotFound() {
  return (
    <>
      <h1 tabIndex={-1}>{NotFoundTitle}</h1>
      <p role="alert">{NotFoundText}</p>
    </>
  );
}
