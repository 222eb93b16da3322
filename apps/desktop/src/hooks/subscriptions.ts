import { useEffect, useRef } from "react";

// Event subscriptions held for as long as a component is shown. A registration can answer after
// the component is gone; its release then runs at once.
export function holdSubscriptions(registrations: Array<Promise<() => void>>): () => void {
  let gone = false;
  const releases: Array<() => void> = [];
  for (const registration of registrations) {
    registration.then(
      (release) => (gone ? release() : releases.push(release)),
      () => undefined,
    );
  }
  return () => {
    gone = true;
    for (const release of releases.splice(0)) release();
  };
}

// The subscriptions a component holds from when it is shown until it goes. `subscribe` runs once.
export function useSubscriptions(subscribe: () => Array<Promise<() => void>>): void {
  const first = useRef(subscribe);
  useEffect(() => holdSubscriptions(first.current()), []);
}
