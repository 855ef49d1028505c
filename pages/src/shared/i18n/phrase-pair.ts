// One Chinese text with its English text. Its own module, so that the phrase lists of the
// editor and the relay can use it without importing the table that gathers them.
export type PhrasePair = readonly [chinese: string, english: string];
