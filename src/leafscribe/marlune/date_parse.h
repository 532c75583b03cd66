// date_parse.h: PDF date strings, "D:YYYYMMDDHHmmSSOHH'mm'".
#pragma once

#include <string_view>

// Splits a PDF date into its parts.  The "D:" prefix is optional; every
// field after the year is optional (month and day default to 1, the time
// to 0).  The zone character is '+', '-' or 'Z'; without a zone it is 0 and
// the zone hours and minutes are 0.  Returns false for anything else (a
// year of fewer than four digits, a field out of range, trailing garbage
// other than a closing apostrophe).
bool parseDateString(std::string_view s, int *year, int *month, int *day, int *hour,
                     int *minute, int *second, char *tzSign, int *tzHour, int *tzMinute);
