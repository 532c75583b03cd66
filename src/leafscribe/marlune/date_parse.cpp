// date_parse.cpp: the PDF date parser, zone included (MuPDF drops it).
#include "date_parse.h"

namespace {

// Reads exactly count decimal digits. Position and value change only on success, so a failed call
// leaves the caller's defaults in place.
bool digits(std::string_view s, size_t *pos, int count, int *value)
{
    if (*pos + count > s.size())
        return false;
    int v = 0;
    for (int i = 0; i < count; i++) {
        char c = s[*pos + i];
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + (c - '0');
    }
    *pos += count;
    *value = v;
    return true;
}

bool atEnd(std::string_view s, size_t pos)
{
    return pos >= s.size();
}

}  // namespace

// Parses into locals and fills the outputs only after every check has passed, so on false the
// caller's variables are untouched.
bool parseDateString(std::string_view s, int *year, int *month, int *day, int *hour,
                     int *minute, int *second, char *tzSign, int *tzHour, int *tzMinute)
{
    // Leading blanks appear in the wild.
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0'))
        s.remove_suffix(1);
    if (s.size() >= 2 && s[0] == 'D' && s[1] == ':')
        s.remove_prefix(2);
    size_t pos = 0;
    // Only the year is required; these defaults stand for whatever is absent. "D:2024" becomes 1
    // January 2024, 00:00:00, with sign 0 for no zone.
    int y = 0, mo = 1, d = 1, h = 0, mi = 0, se = 0, tzh = 0, tzm = 0;
    char sign = 0;
    if (!digits(s, &pos, 4, &y))
        return false;
    int *fields[] = {&mo, &d, &h, &mi, &se};
    for (int *f : fields) {
        // The first non-digit ends the fields and is then read as the zone. A lone digit, as in
        // "20241", fails instead, since each field takes two.
        if (atEnd(s, pos) || s[pos] < '0' || s[pos] > '9')
            break;
        if (!digits(s, &pos, 2, f))
            return false;
    }
    if (!atEnd(s, pos)) {
        char c = s[pos];
        if (c == 'Z' || c == 'z') {
            sign = 'Z';
            pos++;
        } else if (c == '+' || c == '-') {
            sign = c;
            pos++;
        } else {
            return false;
        }
        if (!atEnd(s, pos) && s[pos] >= '0' && s[pos] <= '9') {
            if (!digits(s, &pos, 2, &tzh))
                return false;
            // The apostrophes are optional, so +05'30', +05'30 and +0530 all give 5 and 30.
            if (!atEnd(s, pos) && s[pos] == '\'')
                pos++;
            if (!atEnd(s, pos) && s[pos] >= '0' && s[pos] <= '9') {
                if (!digits(s, &pos, 2, &tzm))
                    return false;
                if (!atEnd(s, pos) && s[pos] == '\'')
                    pos++;
            }
        } else if (!atEnd(s, pos) && s[pos] == '\'') {
            pos++;
        }
        if (!atEnd(s, pos))
            return false;
    }
    // Digits after Z, as in Z00'00', are accepted, but their value is discarded.
    if (sign == 'Z')
        tzh = tzm = 0;
    // Second 60 is let through, as in a leap second.
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60 || tzh > 23 || tzm > 59)
        return false;
    *year = y;
    *month = mo;
    *day = d;
    *hour = h;
    *minute = mi;
    *second = se;
    *tzSign = sign;
    *tzHour = tzh;
    *tzMinute = tzm;
    return true;
}
