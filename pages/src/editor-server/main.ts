// node dist-dev/editor-server.mjs [--port 3000] [--root dist-dev/editor]
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { RELAY_BASE_URL } from "../editor/config";
import { createEditorServer, HOST, parseArguments } from "./server";

let options;
try {
  options = parseArguments(process.argv.slice(2), join(dirname(fileURLToPath(import.meta.url)), "editor"));
} catch (error) {
  console.error((error as Error).message);
  process.exit(2);
}
const server = createEditorServer({ root: options.root, relayOrigin: new URL(RELAY_BASE_URL).origin });
server.on("error", (error) => {
  console.error(`editor server: ${error.message}`);
  process.exit(1);
});
server.listen(options.port, HOST, () => {
  const address = server.address();
  const port = typeof address === "object" && address ? address.port : options.port;
  console.log(`editor at http://localhost:${port}/editor/ (files from ${options.root})`);
});
for (const signal of ["SIGINT", "SIGTERM"] as const) {
  process.on(signal, () => server.close(() => process.exit(0)));
}
