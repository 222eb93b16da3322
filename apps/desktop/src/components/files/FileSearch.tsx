// The search field over the whole server folder, and the note on what it found.
import type { KeyboardEvent } from "react";

export function searchNote(query: string, count: number): string {
  if (count === 0) return `Nothing matching \u201c${query}\u201d.`;
  const more = count >= 200 ? " (showing the first 200)" : "";
  return `${count} ${count === 1 ? "match" : "matches"} for \u201c${query}\u201d${more}`;
}

export interface FileSearchProps {
  query: string;
  // How many results are shown; null while browsing.
  found: number | null;
  locked: boolean;
  onQuery: (query: string) => void;
  onSearch: () => void;
  onClear: () => void;
}

export function FileSearch({ query, found, locked, onQuery, onSearch, onClear }: FileSearchProps) {
  const onKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === "Enter") onSearch();
    if (e.key === "Escape") onClear();
  };
  return (
    <>
      <div className="file-search">
        <input
          className="input"
          placeholder="Search this server's files…"
          aria-label="Search this server's files"
          spellCheck={false}
          value={query}
          disabled={locked}
          onChange={(e) => onQuery(e.target.value)}
          onKeyDown={onKey}
        />
        <button type="button" className="btn" disabled={locked || query.trim() === ""} onClick={onSearch}>
          Search
        </button>
        {found !== null ? (
          <button type="button" className="btn" disabled={locked} onClick={onClear}>
            Clear
          </button>
        ) : null}
      </div>
      {found !== null ? <div className="file-search-note">{searchNote(query, found)}</div> : null}
    </>
  );
}
