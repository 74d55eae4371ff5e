// Reference from an element to an element of the same server.
#ifndef HOX_HOX_ELEMENT_REF_H
#define HOX_HOX_ELEMENT_REF_H

#include <Poco/JSON/Object.h>

#include <string>

namespace ZIB {

class HoxObject;
class HoxQueryOption;

/// A reference to an element by URI, written into JSON as a nested object:
/// always {"uri":"<uri>"}; when a server of this process serves the URI and
/// the element exists, the element's toJSON is added at the given level
/// (at level -1 only "uri", "id" and "name"). The reference does not own or
/// check the element; a URI that names nothing is kept and written as its
/// "uri" alone.
class HoxElementRef {
 public:
  /// `parent`, the owning object, may be null.
  HoxElementRef(const std::string& uri, HoxObject* parent);
  virtual ~HoxElementRef();

  const std::string& getURI() const;
  HoxObject* getParent() const;

  /// Fills `object` as described above; returns whether the element was
  /// found and written.
  virtual bool refToJSON(Poco::JSON::Object& object, const HoxQueryOption& option, int level) const;
  /// Appends the JSON text of what refToJSON writes.
  virtual void refToText(std::string& out, const HoxQueryOption& option, int level) const;

 protected:
  /// Resolves the URI among the servers of this process that listen on
  /// `port` (0: any) and writes the element. Guards against reference cycles.
  bool resolveLocally(Poco::JSON::Object& object, const HoxQueryOption& option, int level,
                      unsigned short port) const;
  /// The same, appending the element's text; nothing appended when false.
  bool resolveLocallyText(std::string& out, const HoxQueryOption& option, int level, unsigned short port) const;
  /// Appends {"uri":"<uri>"}.
  void writeUriOnly(std::string& out) const;

 private:
  std::string _uri;
  HoxObject* _parent;
};

}  // namespace ZIB

#endif
