#ifndef DAX_XML_DOCUMENT_H
#define DAX_XML_DOCUMENT_H

#include "DaxTypes.h"

/// One element of a parsed DaxXmlDocument. Owned by the document; valid until
/// the document is parsed again, cleared or destroyed.
class DAX_API DaxXmlElement {
 public:
  /// The name as written, with its prefix ("s:Envelope").
  const char* Name() const;
  /// The name without its prefix ("Envelope").
  const char* LocalName() const;
  /// The namespace the element is in; "" when none.
  const char* NamespaceUri() const;
  /// The character data directly inside this element (not inside its
  /// children), entities and character references decoded.
  const char* Text() const;
  /// The first child element, or null.
  const DaxXmlElement* FirstChild() const;
  /// The next element with the same parent, or null.
  const DaxXmlElement* NextSibling() const;
  /// The first child element with this local name, or null.
  const DaxXmlElement* FindChild(const char* local_name) const;
  /// The value of the attribute with this name as written, or null.
  const char* Attribute(const char* name) const;

 protected:
  DaxXmlElement() = default;
  ~DaxXmlElement() = default;
  DaxXmlElement(const DaxXmlElement&) = delete;
  DaxXmlElement& operator=(const DaxXmlElement&) = delete;
};

/// An XML document read from the network or from a peer, into a tree of
/// elements. Built for hostile input: a document with any DOCTYPE is refused,
/// so no entity is ever defined, expanded or fetched; documents over
/// kMaxBytes are refused before parsing; elements nest at most kMaxDepth deep
/// and a document holds at most kMaxElements of them. Not thread-safe.
class DAX_API DaxXmlDocument {
 public:
  /// The largest document Parse reads.
  static constexpr uint32_t kMaxBytes = 1024 * 1024;
  /// The deepest nesting of elements (the root is depth 1).
  static constexpr uint32_t kMaxDepth = 32;
  /// The most elements one document may hold.
  static constexpr uint32_t kMaxElements = 65536;

  DaxXmlDocument();
  ~DaxXmlDocument();
  DaxXmlDocument(const DaxXmlDocument&) = delete;
  DaxXmlDocument& operator=(const DaxXmlDocument&) = delete;

  /// Parses length bytes of UTF-8 (or declared) XML, replacing what the
  /// document held: 0; 11 for null text; 38 when the text is not
  /// well-formed, holds a DOCTYPE, nests too deep or holds too many
  /// elements; 50 when it is longer than kMaxBytes; 12. On failure the
  /// document is empty.
  VelmoraError Parse(const char* text, uint32_t length);
  /// The root element, or null when nothing is parsed.
  const DaxXmlElement* Root() const;
  /// Drops the tree.
  void Clear();

  /// The parsed elements (internal to the engine).
  struct Tree;

 private:
  Tree* m_tree;
};

#endif  // DAX_XML_DOCUMENT_H
