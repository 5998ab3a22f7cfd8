// Empty lists come from the back end as null or []; both mean none.
export function asList<T>(value: unknown): T[] {
  return Array.isArray(value) ? [...(value as T[])] : [];
}
