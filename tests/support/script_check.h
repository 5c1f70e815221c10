// The check every test of the scripted host gets at its end: an outcome the
// test scripted and the connector never asked for is a fault of the test (the
// wrong service scripted, a path the scene no longer takes), so the test
// fails, naming the service and how many outcomes are left. A program that
// links this check runs it after each of its tests; the fuzz targets, which
// script more than an input may play, do not link it.
#pragma once

namespace scripted {

// Fails the running test once for each service with outcomes left, and for an
// injected failure whose call never came; then drops them, so that the next
// test starts with none.
void ExpectEveryOutcomePlayed();

// Whether the check will run when the running test ends.
bool CheckRunsAtTheEnd();

} // namespace scripted
