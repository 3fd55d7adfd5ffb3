// The application's router: its own pages only (the workspace page is shown inside the application page,
// never routed to directly), NotFound for any other address, and after each navigation the keyboard focus
// on the page's heading.
import type { FunctionComponent } from "preact";
import { useEffect, useState } from "preact/hooks";
import { MainLayout } from "./layout/main-layout";
import { Home } from "./pages/home";
import { NotFound } from "./pages/not-found";

export const FocusSelector = "h1";

const routes: Readonly<Record<string, FunctionComponent>> = { "/": Home };

function currentPath(): string {
  return window.location.pathname;
}

export function Routes() {
  const [path, setPath] = useState(currentPath);
  useEffect(() => {
    const changed = () => setPath(currentPath());
    window.addEventListener("popstate", changed);
    return () => window.removeEventListener("popstate", changed);
  }, []);
  useEffect(() => {
    document.querySelector<HTMLElement>(FocusSelector)?.focus();
  }, [path]);
  const Page = routes[path] ?? NotFound;
  return (
    <MainLayout>
      <Page />
    </MainLayout>
  );
}
