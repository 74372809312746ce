#pragma once

#include <rapidxml/rapidxml.hpp>

#include <string>

namespace Velmora {

// Reads the file at path into content (its lines joined without their newline characters) and
// parses content in place into document, with rapidxml's default flags. Every name and value
// of the document points into content: content must neither change nor move while document
// is used.
// Returns false when the file cannot be opened or is empty; throws CException with the
// parser's message and where it stopped when the text is not well-formed XML.
bool ReadXmlFile(const std::string& path, rapidxml::xml_document<char>& document, std::string& content);

} // namespace Velmora
