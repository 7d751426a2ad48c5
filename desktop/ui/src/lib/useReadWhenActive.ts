// A screen's record, read again each time the screen is shown.
import { useEffect } from 'react';
import { errorText } from './errors';

/**
 * Each time `active` turns true, calls `read`: its answer goes to `setValue` and clears the error; a
 * failure's sentence goes to `setError`.
 */
export function useReadWhenActive<T>(
  active: boolean,
  read: () => Promise<T>,
  setValue: (value: T) => void,
  setError: (error: string | null) => void,
): void {
  useEffect(() => {
    if (!active) return;
    read().then(
      (answer) => {
        setValue(answer);
        setError(null);
      },
      (failure) => setError(errorText(failure)),
    );
  }, [active]);
}
