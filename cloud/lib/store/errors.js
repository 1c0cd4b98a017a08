// What the store throws. StoreError stops the start (a damaged file, a database that cannot be
// opened); StoreUnavailable is a read or write that failed now (a full disk, a lost database
// connection: answered 503, tried again by the client); StoreConflict is a unique key taken.
export class StoreError extends Error {}
export class StoreUnavailable extends Error {}
export class StoreConflict extends Error { name = 'StoreConflict'; }
