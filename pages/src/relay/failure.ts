/** A refusal with the HTTP status, the `error` text the caller receives and any headers it needs. */
export class RelayFailure extends Error {
  constructor(
    readonly status: number,
    message: string,
    readonly headers: Readonly<Record<string, string>> = {},
  ) {
    super(message);
  }
}
