#pragma once
// HTML character references in texts the panel stores for pages.
#include <string>
#include <string_view>

namespace pl::pub {

// Replaces character references: decimal and hexadecimal (&#39; &#x27;), and the named ones a
// panel text carries (&amp; &lt; &gt; &quot; &apos; &nbsp; and a few typographic ones), with or
// without the final ";" for the five basic names. Anything else stays as written.
std::string HtmlUnescape(std::string_view text);

}  // namespace pl::pub
