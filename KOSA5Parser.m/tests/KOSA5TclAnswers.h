#pragma once

// Small answers of the three brace-list layouts, shared by the automaton and
// parser tests.
namespace KOSA5Test {

// One result row of one field; elapsed 7.
inline constexpr const char* JovqAnswer =
    "{{jovq_response} {{{version} {1.0}}} {{body} {{{result} {{{a}}}}}} {{footer} {{{elapsed_ms} {7}}}}}";

// Two rows; a label part, an error part and a "global error" pair.
inline constexpr const char* JovqFullAnswer =
    "{{jovq_response}\n"
    " {{{version} {1.0}} {{mode} {full}}}\n"
    " {{body}\n"
    "  {{{result} {{{a} {1}} {{b} {2}}}}}\n"
    "  {{{label} {other}}}\n"
    "  {{{error} {boom}}}\n"
    " }\n"
    " {{footer} {{{elapsed_ms} {12}} {{global error} {late}} {{extra} {x}}}}\n"
    "}\n";

// A columns item read as a new unnamed definition, then rows in the
// outermost list.
inline constexpr const char* ZubAnswer =
    "{{ZubExpandResponse} {#{COLUMNS} {name} {size}} {{alpha} {1}} {{beta} {2}}}";

// A header, a prototype "t1" of two columns, one response of two rows and a
// footer.
inline constexpr const char* Ox4Answer =
    "{{Ox4Response}\n"
    " {{HEADER} {{{server} {s1}}}}\n"
    " {{PROTOTYPE} {t1} {{{type} {string}}} {{{type} {integer}}}}\n"
    " {{RESPONSE} {{{prototype} {t1}}} {{alpha} {1}} {{beta} {2}}}\n"
    " {{FOOTER} {{{done} {1}}}}\n"
    "}\n";

}  // namespace KOSA5Test
