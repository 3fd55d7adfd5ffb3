// The application's layout: it renders the page it is given and nothing of its own.
import type { ComponentChildren } from "preact";

export function MainLayout({ children }: { children?: ComponentChildren }) {
  return <>{children}</>;
}
