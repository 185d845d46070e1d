// The homes a fuzz run opens environments in: two directories of a fresh
// temporary folder (on /dev/shm when it is writable, so that durable
// commits cost little), registered under the names "h0" and "h1" the way
// the server's start-up registers its -h arguments. The folder is removed
// when the process exits normally, and by a later run when it did not.
#ifndef KESTRUNE_TESTS_FUZZ_FUZZ_HOMES_H
#define KESTRUNE_TESTS_FUZZ_FUZZ_HOMES_H

namespace kestrune::fuzz {

// Makes and registers the homes once per process; later calls do nothing.
// Ends the process with a message when they cannot be made.
void fuzz_homes_setup();

// Deletes the database files of every home, so that the next input starts
// on empty homes. Call it only once every environment has closed.
void fuzz_homes_wipe();

// True while no home's files are open in more than one LMDB environment of
// this process (the second open resets the lock file under the first).
bool fuzz_homes_opened_once();

}  // namespace kestrune::fuzz

#endif
