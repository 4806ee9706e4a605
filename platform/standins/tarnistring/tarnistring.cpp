// The product's message library: the texts the install support takes by number.
//
// 6002 and 6031 are the formats of a failure report in the installer's log. 6002 is used with a
// context text (empty where the install support reports a failure), the failed operation's name
// and its status; 6031 with the name and the status. The other strings are the library's own
// texts that a caller may show as they stand.
#include "platform/strings.h"

namespace {

const tarn::platform::StringResource kStrings[] = {
    {1000, "Tarn database product"},
    {1001, "The installation of the Tarn copy ended."},
    {1002, "Installation termin\xC3\xA9" "e : la copie Tarn est pr\xC3\xAAte."},
    {1003,
     "The installer could not reach the registry of this machine. Make sure that the installing user may write "
     "below HKEY_LOCAL_MACHINE\\SOFTWARE\\Velk, that no other installation of a Tarn copy is running, and start "
     "the installation again. If the problem persists, keep the installer's log and report it with the copy's "
     "name and the time of the failure."},
    {6002, "%sThe installer step %s returned the error %d."},
    {6031, "The installer step %s failed with the error %d."},
};

}  // namespace

TARN_STRING_TABLE(kStrings);
