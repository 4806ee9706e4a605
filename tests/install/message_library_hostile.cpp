// A message library whose failure formats do not fit the arguments a failure report passes: more
// conversions than arguments, conversions in the wrong order, and ones printf would write through.
// The tests install it under the product library's name.
#include "platform/strings.h"

namespace {

const tarn::platform::StringResource kStrings[] = {
    {6002, "%s%s%s%s%s%n"},
    {6031, "%d then %s"},
};

}  // namespace

TARN_STRING_TABLE(kStrings);
