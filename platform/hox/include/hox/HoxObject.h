// Base of everything the server serves: services, resources, elements.
#ifndef HOX_HOX_OBJECT_H
#define HOX_HOX_OBJECT_H

#include <Poco/JSON/Object.h>

#include <string>

namespace ZIB {

class HoxQueryOption;
class HoxServer;

/// A named node of the served tree (service, resource or element) with an
/// id and a parent. Its URI is the path of the names of its ancestors and
/// its own segment: "/<service>/<resource>/<element id>". A service or
/// resource with an empty name adds no segment, so a root service's root
/// resource is "/" and its elements "/<id>".
class HoxObject {
 public:
  static const std::string KEY_NAME;  ///< "name": the element's name in JSON
  static const std::string KEY_ID;    ///< "id"
  static const std::string KEY_URI;   ///< "uri"

  /// Builds an object without name and without id.
  explicit HoxObject(HoxObject* parent = nullptr);
  HoxObject(const std::string& name, HoxObject* parent);
  virtual ~HoxObject();

  /// The object's URI, such as "/browser/instances/<id>".
  virtual std::string getURI() const;
  virtual void setName(const std::string& name);
  /// Sets the id (for elements a UUID text).
  virtual void setUUID(const std::string& uuid);
  virtual void setParent(HoxObject* parent);

  /// Whether the object passes the option's filters on "name", "id" and "uri".
  virtual bool match(const HoxQueryOption& option) const;
  /// Whether the option's search text is found in the name or the id (true
  /// without search text).
  virtual bool textSearch(const HoxQueryOption& option) const;
  /// toJSON(object, option, 0). Not virtual, so that an element overriding
  /// the three-argument form hides no virtual function.
  Poco::JSON::Object& toJSON(Poco::JSON::Object& object, const HoxQueryOption& option) const;
  /// Writes "uri", "id" and "name" into `object` at every level; derived
  /// classes add their attributes when level is 0 or more. Returns `object`.
  virtual Poco::JSON::Object& toJSON(Poco::JSON::Object& object, const HoxQueryOption& option,
                                     int level) const;
  /// Appends the compact JSON text of what toJSON writes (members in name
  /// order). Elements that write themselves straight to text override it;
  /// the default goes through toJSON.
  virtual void writeJSON(std::string& out, const HoxQueryOption& option, int level) const;

  /// A count that grows with every change of any object of the process
  /// (names, ids, changed attributes, publications). Texts made from
  /// objects stay valid while it stays the same.
  static unsigned long long changeCount();
  /// Counts one change.
  static void noteChange();

  const std::string& getName() const;
  /// The id (for elements their UUID).
  const std::string& getUUID() const;
  /// The same as getUUID.
  const std::string& getId() const;
  HoxObject* getParent() const;
  /// The server this object is served by (through its ancestors); null
  /// before its service was added to a server.
  virtual HoxServer* getServer() const;

 protected:
  /// The segment this object adds to its parent's URI: its name (its id for
  /// elements).
  virtual std::string uriSegment() const;

  std::string _name;
  std::string _uuid;
  HoxObject* _parent;
};

}  // namespace ZIB

#endif
