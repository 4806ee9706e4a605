// Views of a trace dump that a person reads without knowing the record layout.
//
//   tarntrace format --flow DUMP          the calls of each thread, one thread after another,
//                                         entries and exits indented by nesting, data and error
//                                         points at the depth they were recorded, and each
//                                         call's elapsed time on its exit when timestamps were
//                                         taken
//   tarntrace format --chrome OUT DUMP    the trace as a timeline in the Trace Event Format
//                                         (JSON), which Perfetto and chrome://tracing open
//
// Both read the dump oldest first and group records by thread (process and thread id) in the
// order threads first appear. A trace seldom begins and ends between calls, so both views mend
// what a window of the trace cuts:
//   - an exit without its entry (the trace began inside the call) is shown at the depth it was
//     met and closes nothing; in the timeline it becomes an instant event;
//   - an exit that matches an entry below the innermost one closes the calls above it as well
//     (their exits were not recorded: a ring that lapped, a filter, a thread ended by a signal);
//   - entries still open at the end of a thread's records are listed in the flow and, in the
//     timeline, closed at the thread's last time, so every "B" has its "E" on the same thread.
// Profile and coverage dumps hold no records in time order: both views refuse them (status 1).
#pragma once

#include <ostream>
#include <string>

namespace tarn::tools {

// Prints the call flow of the dump at path on out. Returns 0, or 1 after a message on err.
int FormatFlow(const std::string& path, std::ostream& out, std::ostream& err);

// Writes the timeline of the dump at path to the file chromePath (created or replaced) and a
// one-line summary on out. Returns 0, or 1 after a message on err.
int FormatChrome(const std::string& path, const std::string& chromePath, std::ostream& out, std::ostream& err);

}  // namespace tarn::tools
