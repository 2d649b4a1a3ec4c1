/*
 * Decides an ini yes/no setting by comparing its upper-cased value with "SIM".
 */
#include "shared/config_records.h"

#include "platform/core/text.h"

namespace shared {

bool IsSim(std::string_view value) { return platform::UpperText(value) == "SIM"; }

}  // namespace shared
