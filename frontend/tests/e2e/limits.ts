// How long an end-to-end test waits for an event (a page, an answer, a
// line of output) before it gives up. Far beyond what a sanitized back end
// on a busy two-core machine needs: the limit only ends a test that would
// otherwise hang, so no test depends on how fast the machine is.
export const waitLimitMs = 60_000;
