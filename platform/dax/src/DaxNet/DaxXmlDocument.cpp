/*
 * Parses an XML text in memory into a tree of elements using expat. Parse runs the parser once
 * over the whole text; its callbacks add nodes to the Tree and keep the path of open elements in a
 * builder, which also holds the first failure. Only a complete tree is given to the document. The
 * element pointers handed out point into that tree, so they end with the next Parse, Clear or the
 * document itself.
 */
#include "DaxXmlDocument.h"

#include <expat.h>
#include <string.h>

#include <deque>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace {

/// Expat hands namespaced names as "uri<sep>local<sep>prefix"; a byte no
/// XML name or URI can hold keeps the three apart.
constexpr char kXmlNameSeparator = '\x01';

}  // namespace

/// The element as stored: the public class is its face, without members.
struct DaxXmlNode : public DaxXmlElement {
  // The name as written, such as "s:Envelope", where local_name is "Envelope".
  std::string name;
  std::string local_name;
  std::string namespace_uri;
  // Character data directly inside this element, joined across its children; the children's own
  // text is not included.
  std::string text;
  std::vector<std::pair<std::string, std::string>> attributes;
  // The links own nothing: Tree::nodes holds the nodes. last_child lets OnXmlStart append without
  // walking the siblings.
  DaxXmlNode* first_child = nullptr;
  DaxXmlNode* last_child = nullptr;
  DaxXmlNode* next_sibling = nullptr;
};

struct DaxXmlDocument::Tree {
  std::deque<DaxXmlNode> nodes;  // deque: nodes never move as the tree grows
  DaxXmlNode* root = nullptr;
};

namespace {

// The downcast holds because the elements built here are all DaxXmlNode objects.
const DaxXmlNode* AsNode(const DaxXmlElement* e) { return static_cast<const DaxXmlNode*>(e); }

/// Parse state shared with expat's callbacks.
struct XmlDocumentBuilder {
  XML_Parser parser = nullptr;
  DaxXmlDocument::Tree* tree = nullptr;
  // The path from the root to the element being read: its back is the parent of the next element,
  // its size the current depth.
  std::vector<DaxXmlNode*> open;
  VelmoraError failure = DAX_OK;

  // Keeps the first failure as the one Parse returns. XML_FALSE ends the parse for good, yet expat
  // may still deliver a few callbacks, which is why the handlers test failure.
  void Stop(VelmoraError err) {
    if (!failure) failure = err;
    XML_StopParser(parser, XML_FALSE);
  }
};

/// Splits expat's "uri<sep>local<sep>prefix" (or a plain name) apart.
void SplitXmlName(const char* raw, std::string* uri, std::string* local, std::string* qualified) {
  // No separator means no namespace, one a default namespace, two a prefixed name. With | for the
  // separator, "urn:a|Browse|u" gives "urn:a", "Browse" and "u:Browse".
  const char* first = strchr(raw, kXmlNameSeparator);
  if (!first) {
    uri->clear();
    local->assign(raw);
    qualified->assign(raw);
    return;
  }
  uri->assign(raw, first - raw);
  const char* second = strchr(first + 1, kXmlNameSeparator);
  if (!second) {
    local->assign(first + 1);
    qualified->assign(*local);
    return;
  }
  local->assign(first + 1, second - first - 1);
  qualified->assign(second + 1);
  qualified->append(":").append(*local);
}

void XMLCALL OnXmlStart(void* data, const XML_Char* name, const XML_Char** attributes) {
  auto* b = static_cast<XmlDocumentBuilder*>(data);
  if (b->failure) return;
  // Checked before the node is added, so the tree does not grow past either limit.
  if (b->open.size() >= DaxXmlDocument::kMaxDepth || b->tree->nodes.size() >= DaxXmlDocument::kMaxElements)
    return b->Stop(DAXERR_CORRUPT);
  // Exceptions are caught here because they must not travel through expat's C code.
  try {
    b->tree->nodes.emplace_back();
    DaxXmlNode* node = &b->tree->nodes.back();
    SplitXmlName(name, &node->namespace_uri, &node->local_name, &node->name);
    // Expat passes names and values in turns, ended by a null. Only the qualified name is kept, so
    // Attribute has to be asked with the prefix.
    for (const XML_Char** a = attributes; a && a[0] && a[1]; a += 2) {
      std::string uri, local, qualified;
      SplitXmlName(a[0], &uri, &local, &qualified);
      node->attributes.emplace_back(qualified, a[1]);
    }
    // Nothing is open only at the root; expat itself refuses a second one.
    if (b->open.empty()) {
      b->tree->root = node;
    } else {
      DaxXmlNode* parent = b->open.back();
      if (parent->last_child) parent->last_child->next_sibling = node;
      else parent->first_child = node;
      parent->last_child = node;
    }
    b->open.push_back(node);
  } catch (const std::bad_alloc&) {
    b->Stop(DAXERR_OUT_OF_MEMORY);
  }
}

void XMLCALL OnXmlEnd(void* data, const XML_Char*) {
  auto* b = static_cast<XmlDocumentBuilder*>(data);
  if (!b->failure && !b->open.empty()) b->open.pop_back();
}

void XMLCALL OnXmlText(void* data, const XML_Char* text, int length) {
  auto* b = static_cast<XmlDocumentBuilder*>(data);
  if (b->failure || b->open.empty()) return;
  try {
    // Expat may deliver one run of text in several calls, so pieces are appended. White space
    // between child elements lands in the parent's text too.
    b->open.back()->text.append(text, static_cast<size_t>(length));
  } catch (const std::bad_alloc&) {
    b->Stop(DAXERR_OUT_OF_MEMORY);
  }
}

// Any DOCTYPE ends the parse: without a document type nothing can declare an
// entity, so none is expanded (no exponential growth) or fetched (no
// external files or URLs), and no parameter entity is read.
void XMLCALL OnXmlDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  static_cast<XmlDocumentBuilder*>(data)->Stop(DAXERR_CORRUPT);
}

// Declarations belong to a DOCTYPE, which already stops the parse; this is a second barrier should
// one still be reported.
void XMLCALL OnXmlEntityDecl(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                             const XML_Char*, const XML_Char*, const XML_Char*) {
  static_cast<XmlDocumentBuilder*>(data)->Stop(DAXERR_CORRUPT);
}

}  // namespace

const char* DaxXmlElement::Name() const { return AsNode(this)->name.c_str(); }
const char* DaxXmlElement::LocalName() const { return AsNode(this)->local_name.c_str(); }
const char* DaxXmlElement::NamespaceUri() const { return AsNode(this)->namespace_uri.c_str(); }
const char* DaxXmlElement::Text() const { return AsNode(this)->text.c_str(); }
const DaxXmlElement* DaxXmlElement::FirstChild() const { return AsNode(this)->first_child; }
const DaxXmlElement* DaxXmlElement::NextSibling() const { return AsNode(this)->next_sibling; }

// Returns the first match in document order and ignores namespaces, so callers that care must
// check NamespaceUri.
const DaxXmlElement* DaxXmlElement::FindChild(const char* local_name) const {
  if (!local_name) return nullptr;
  for (const DaxXmlNode* c = AsNode(this)->first_child; c; c = c->next_sibling)
    if (c->local_name == local_name) return c;
  return nullptr;
}

// A null result means the attribute is absent; one present with an empty value gives "".
const char* DaxXmlElement::Attribute(const char* name) const {
  if (!name) return nullptr;
  for (const auto& a : AsNode(this)->attributes)
    if (a.first == name) return a.second.c_str();
  return nullptr;
}

DaxXmlDocument::DaxXmlDocument() : m_tree(nullptr) {}

DaxXmlDocument::~DaxXmlDocument() { Clear(); }

void DaxXmlDocument::Clear() {
  delete m_tree;
  m_tree = nullptr;
}

const DaxXmlElement* DaxXmlDocument::Root() const { return m_tree ? m_tree->root : nullptr; }

VelmoraError DaxXmlDocument::Parse(const char* text, uint32_t length) {
  // Done before any check, so a failed Parse leaves the document empty and not with its former
  // tree.
  Clear();
  if (!text) return DAXERR_INVALID_ARG;
  if (length > kMaxBytes) return DAXERR_END_OF_FILE;
  Tree* tree = new (std::nothrow) Tree;
  if (!tree) return DAXERR_OUT_OF_MEMORY;
  XmlDocumentBuilder b;
  b.tree = tree;
  b.parser = XML_ParserCreateNS(nullptr, kXmlNameSeparator);
  if (!b.parser) {
    delete tree;
    return DAXERR_OUT_OF_MEMORY;
  }
  // Without this expat leaves the prefix out, and SplitXmlName could not rebuild the qualified
  // name.
  XML_SetReturnNSTriplet(b.parser, 1);
  // The builder lives on this stack frame; the parser that points to it is freed before the
  // function returns.
  XML_SetUserData(b.parser, &b);
  XML_SetElementHandler(b.parser, OnXmlStart, OnXmlEnd);
  XML_SetCharacterDataHandler(b.parser, OnXmlText);
  XML_SetStartDoctypeDeclHandler(b.parser, OnXmlDoctype);
  XML_SetEntityDeclHandler(b.parser, OnXmlEntityDecl);
  XML_SetParamEntityParsing(b.parser, XML_PARAM_ENTITY_PARSING_NEVER);
  XML_Status status = XML_Parse(b.parser, text, static_cast<int>(length), XML_TRUE);
  XML_ParserFree(b.parser);
  // A failure noted by a callback says more than expat's status, so it is returned first. Plain
  // syntax errors and an empty text have none and give DAXERR_CORRUPT.
  if (status != XML_STATUS_OK || b.failure || !tree->root) {
    delete tree;
    return b.failure ? b.failure : DAXERR_CORRUPT;
  }
  m_tree = tree;
  return DAX_OK;
}
