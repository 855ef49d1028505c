/** A refusal with the HTTP status and the `error` text the caller receives. */
export class RelayFailure extends Error {
  constructor(
    readonly status: number,
    message: string,
  ) {
    super(message);
  }
}
