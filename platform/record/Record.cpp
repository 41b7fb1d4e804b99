#include "platform/record/RecordJson.h"

#include <cmath>
#include <ctime>
#include <limits>
#include <utility>
#include <vector>

namespace platform::record {

std::string RecordBase::ToJsonText(bool pretty) const {
    // Invalid UTF-8 in a text must not throw out of the writer: it is replaced.
    return ToJsonObject().dump(pretty ? 2 : -1, ' ', false, Json::error_handler_t::replace);
}

namespace {

// Builds the value as the library's own parser does, but gives up at the first array or object nested
// deeper than the bound, before anything of it is made: a few megabytes of nothing but brackets would
// otherwise cost minutes and gigabytes before they were found to hold nothing of use.
class BoundedBuilder {
  public:
    explicit BoundedBuilder(Json& root) : root_(root) {}

    bool null() { return Add(nullptr); }
    bool boolean(bool value) { return Add(value); }
    bool number_integer(Json::number_integer_t value) { return Add(value); }
    bool number_unsigned(Json::number_unsigned_t value) { return Add(value); }
    bool number_float(Json::number_float_t value, const Json::string_t&) { return Add(value); }
    bool string(Json::string_t& value) { return Add(std::move(value)); }
    bool binary(Json::binary_t& value) { return Add(Json::binary(std::move(value))); }
    bool start_object(std::size_t) { return Open(Json::object()); }
    bool key(Json::string_t& name) {
        // A repeated key keeps the last value, as with the library's parser.
        slot_ = &(*open_.back())[std::move(name)];
        return true;
    }
    bool end_object() { return Close(); }
    bool start_array(std::size_t) { return Open(Json::array()); }
    bool end_array() { return Close(); }
    bool parse_error(std::size_t, const std::string&, const Json::exception&) { return false; }

  private:
    // A value stays where it is put while it is open: its container takes nothing else meanwhile.
    Json* Place(Json&& value) {
        if (open_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        Json& container = *open_.back();
        if (container.is_array()) {
            container.push_back(std::move(value));
            return &container.back();
        }
        *slot_ = std::move(value);
        return slot_;
    }
    bool Add(Json&& value) {
        Place(std::move(value));
        return true;
    }
    bool Open(Json&& container) {
        if (open_.size() >= kDeepestJson) return false;
        open_.push_back(Place(std::move(container)));
        return true;
    }
    bool Close() {
        open_.pop_back();
        return true;
    }

    Json& root_;
    std::vector<Json*> open_;
    Json* slot_ = nullptr;
};

}  // namespace

Json ParseJson(std::string_view text) {
    Json root;
    BoundedBuilder builder(root);
    if (!Json::sax_parse(text.begin(), text.end(), &builder)) return Json(Json::value_t::discarded);
    return root;
}

bool JsonValue<std::int64_t>::Read(const Json& json, std::int64_t& value) {
    if (json.is_number_integer() && !json.is_number_unsigned()) {
        value = json.get<std::int64_t>();
        return true;
    }
    if (json.is_number_unsigned()) {
        const auto unsignedValue = json.get<std::uint64_t>();
        if (unsignedValue > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return false;
        value = static_cast<std::int64_t>(unsignedValue);
        return true;
    }
    if (json.is_number_float()) {
        const double real = json.get<double>();
        // Only whole numbers that fit; 2^63 itself does not.
        if (!std::isfinite(real) || real != std::trunc(real) || real < -9223372036854775808.0 ||
            real >= 9223372036854775808.0) {
            return false;
        }
        value = static_cast<std::int64_t>(real);
        return true;
    }
    return false;
}

Json JsonValue<std::int64_t>::Write(std::int64_t value) { return value; }
Json JsonValue<double>::Write(double value) { return value; }
Json JsonValue<bool>::Write(bool value) { return value; }
Json JsonValue<std::string>::Write(const std::string& value) { return value; }

bool JsonValue<double>::Read(const Json& json, double& value) {
    if (!json.is_number()) return false;
    value = json.get<double>();
    return true;
}

bool JsonValue<bool>::Read(const Json& json, bool& value) {
    if (!json.is_boolean()) return false;
    value = json.get<bool>();
    return true;
}

bool JsonValue<std::string>::Read(const Json& json, std::string& value) {
    if (!json.is_string()) return false;
    value = json.get<std::string>();
    return true;
}

std::string FormatDate(const WallTime& value) {
    const std::time_t seconds =
        std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(value));
    std::tm gmt{};
    gmtime_r(&seconds, &gmt);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S+0000", &gmt);
    return text;
}

std::optional<WallTime> ParseDate(std::string_view text) {
    // yyyy-MM-ddTHH:mm:ss followed by Z, or by +hhmm / -hhmm (also with a colon).
    auto digits = [&](std::size_t at, std::size_t count, int& out) {
        if (at + count > text.size()) return false;
        int value = 0;
        for (std::size_t i = at; i < at + count; ++i) {
            if (text[i] < '0' || text[i] > '9') return false;
            value = value * 10 + (text[i] - '0');
        }
        out = value;
        return true;
    };
    int year, month, day, hour, minute, second;
    if (text.size() < 20 || !digits(0, 4, year) || text[4] != '-' || !digits(5, 2, month) || text[7] != '-' ||
        !digits(8, 2, day) || text[10] != 'T' || !digits(11, 2, hour) || text[13] != ':' ||
        !digits(14, 2, minute) || text[16] != ':' || !digits(17, 2, second)) {
        return std::nullopt;
    }
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
        return std::nullopt;
    int offsetMinutes = 0;
    const std::string_view zone = text.substr(19);
    if (zone == "Z") {
        offsetMinutes = 0;
    } else if ((zone.size() == 5 || zone.size() == 6) && (zone[0] == '+' || zone[0] == '-')) {
        int hours = 0;
        int minutes = 0;
        const std::size_t minuteAt = zone.size() == 6 ? 4 : 3;
        if (zone.size() == 6 && zone[3] != ':') return std::nullopt;
        if (!digits(20, 2, hours) || !digits(19 + minuteAt, 2, minutes)) return std::nullopt;
        offsetMinutes = (hours * 60 + minutes) * (zone[0] == '-' ? -1 : 1);
    } else {
        return std::nullopt;
    }
    std::tm gmt{};
    gmt.tm_year = year - 1900;
    gmt.tm_mon = month - 1;
    gmt.tm_mday = day;
    gmt.tm_hour = hour;
    gmt.tm_min = minute;
    gmt.tm_sec = second;
    const std::time_t seconds = timegm(&gmt) - offsetMinutes * 60;
    // A wall time holds about 292 years either side of 1970; a date outside them is no date here.
    using Seconds = std::chrono::seconds;
    constexpr auto kLatest = std::chrono::duration_cast<Seconds>(WallTime::duration::max()).count();
    constexpr auto kEarliest = std::chrono::duration_cast<Seconds>(WallTime::duration::min()).count();
    if (seconds >= kLatest || seconds <= kEarliest) return std::nullopt;
    return WallTime(std::chrono::duration_cast<WallTime::duration>(Seconds(seconds)));
}

bool JsonValue<WallTime>::Read(const Json& json, WallTime& value) {
    if (!json.is_string()) return false;
    auto parsed = ParseDate(json.get_ref<const std::string&>());
    if (!parsed) return false;
    value = *parsed;
    return true;
}

Json JsonValue<WallTime>::Write(const WallTime& value) { return FormatDate(value); }

std::string ListToJsonText(const std::vector<const RecordBase*>& records, bool pretty) {
    std::string text = "[\n";
    bool first = true;
    for (const RecordBase* record : records) {
        // A list holding no record at a place has nothing to write there.
        if (record == nullptr) continue;
        if (!first) text += ", \n";
        first = false;
        text += record->ToJsonText(pretty);
    }
    text += "\n]";
    return text;
}

}  // namespace platform::record
