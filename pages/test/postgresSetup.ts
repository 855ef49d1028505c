// With MORVANE_RELAY_TEST_ENGINE=postgres, one PostgreSQL server serves the whole run; each
// test relay gets a database of its own on it.
import type { TestProject } from "vitest/node";
import { TestPostgres } from "./postgresServer";

declare module "vitest" {
  export interface ProvidedContext {
    postgresUrl: string;
  }
}

export default async function setup(project: TestProject): Promise<(() => Promise<void>) | undefined> {
  if (process.env.MORVANE_RELAY_TEST_ENGINE !== "postgres") return undefined;
  const server = await TestPostgres.start();
  project.provide("postgresUrl", server.url());
  return () => server.stop();
}
