/*
 * Raises a record's count, testing the limit first because signed overflow is undefined.
 */
#include "model/StatisticsRecord.h"

#include <limits>

void StatisticsRecord::Increment() {
    if (Count < std::numeric_limits<std::int64_t>::max()) ++Count;
}
