// The pass and fail lines of a browser test ("ok   what" / "FAIL what"), its summary line and
// its exit status.
'use strict';

const counts = { passes: 0, failures: 0 };

function check(ok, what) {
  if (ok) { counts.passes++; console.log('ok   ' + what); } else { counts.failures++; console.log('FAIL ' + what); }
}
// An error that ended the test's steps.
function fail(e) {
  counts.failures++;
  console.log('FAIL ' + (e && e.message ? e.message : e));
}
const failed = () => counts.failures > 0;
// Prints "N passed, N failed" and ends the process with its status.
function finish() {
  console.log(`${counts.passes} passed, ${counts.failures} failed`);
  process.exit(counts.failures ? 1 : 0);
}

module.exports = { check, fail, failed, finish };
