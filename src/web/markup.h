// Text put into HTML or XML: the five characters markup gives a meaning written as references.
#pragma once

#include <string>
#include <string_view>

namespace tavrin::web {

enum class Markup { html, xml };

// `text` with & < > " and ' written as references, safe as element text and as a quoted
// attribute value. The apostrophe is `&#39;` in HTML, which has no `&apos;` before HTML5, and
// `&apos;` in XML.
std::string escape_markup(std::string_view text, Markup markup);

}  // namespace tavrin::web
