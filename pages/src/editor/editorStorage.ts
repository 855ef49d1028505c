// Where the editor keeps its records in the browser: IndexedDB, which holds CryptoKey
// objects as they are (a non-extractable private key never leaves the browser) and has
// room for a background picture of several megabytes, unlike local storage.

export interface RecordStore {
  get<T>(key: string): Promise<T | undefined>;
  put(key: string, value: unknown): Promise<void>;
  remove(key: string): Promise<void>;
  /** False when records only live as long as the page. */
  readonly lasting: boolean;
}

export const RECORD_KEYS = {
  identity: "identity",
  /** The schedule an earlier editor kept (a snapshot that passed the loader); read once into a draft. */
  schedule: "schedule",
  draft: "draft",
  plans: "plans",
  desktop: "desktop",
  pairing: "pairing",
} as const;

const DATABASE = "morvane-editor";
const OBJECT_STORE = "records";
const STORAGE_TIMEOUT_MS = 10_000;

export function memoryStore(): RecordStore {
  const records = new Map<string, unknown>();
  return {
    lasting: false,
    get: async <T,>(key: string) => (records.has(key) ? (structuredClone(records.get(key)) as T) : undefined),
    put: async (key, value) => void records.set(key, structuredClone(value)),
    remove: async (key) => void records.delete(key),
  };
}

function settle<T>(request: IDBRequest<T> | IDBTransaction, read: () => T): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("IndexedDB did not answer")), STORAGE_TIMEOUT_MS);
    const done = (action: () => void) => () => {
      clearTimeout(timer);
      action();
    };
    if (request instanceof IDBTransaction) {
      request.oncomplete = done(() => resolve(read()));
      request.onabort = done(() => reject(request.error ?? new Error("IndexedDB transaction aborted")));
      request.onerror = done(() => reject(request.error ?? new Error("IndexedDB transaction failed")));
    } else {
      request.onsuccess = done(() => resolve(read()));
      request.onerror = done(() => reject(request.error ?? new Error("IndexedDB request failed")));
    }
  });
}

export async function openIndexedDbStore(factory: IDBFactory = indexedDB): Promise<RecordStore> {
  const opening = factory.open(DATABASE, 1);
  opening.onupgradeneeded = () => opening.result.createObjectStore(OBJECT_STORE);
  const database = await settle(opening, () => opening.result);
  const write = (change: (store: IDBObjectStore) => void) => {
    const transaction = database.transaction(OBJECT_STORE, "readwrite");
    change(transaction.objectStore(OBJECT_STORE));
    return settle(transaction, () => undefined);
  };
  return {
    lasting: true,
    get: async <T,>(key: string) => {
      const request = database.transaction(OBJECT_STORE, "readonly").objectStore(OBJECT_STORE).get(key);
      return (await settle(request, () => request.result)) as T | undefined;
    },
    put: (key, value) => write((store) => store.put(value, key)),
    remove: (key) => write((store) => store.delete(key)),
  };
}

/** IndexedDB when the browser offers it; otherwise records that last as long as the page. */
export async function openEditorStore(): Promise<RecordStore> {
  if (typeof indexedDB === "undefined") return memoryStore();
  try {
    return await openIndexedDbStore();
  } catch {
    return memoryStore();
  }
}
