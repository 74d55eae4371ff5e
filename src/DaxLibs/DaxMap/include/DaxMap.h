#ifndef DAX_MAP_H
#define DAX_MAP_H

#include <stdlib.h>

#include <new>
#include <type_traits>

#include "DaxString.h"
#include "DaxTypes.h"

/// Key order of DaxMap for integer keys: unsigned numbers. Key traits give
/// Compare (negative, 0, positive) and Construct (copy a key into a node).
template <class K>
struct DaxMapIntegerKey {
  typedef typename std::make_unsigned<K>::type Unsigned;
  /// Negative, 0 or positive as a is below, equal to or above b.
  static int Compare(const K& a, const K& b) {
    Unsigned ua = static_cast<Unsigned>(a), ub = static_cast<Unsigned>(b);
    return ua < ub ? -1 : (ua > ub ? 1 : 0);
  }
  /// Constructs a copy of key at where; false when it cannot be made.
  static bool Construct(void* where, const K& key) {
    new (where) K(key);
    return true;
  }
};

/// Keys of DaxString: copies can fail, and the map then inserts nothing.
struct DaxMapStringKey {
  /// DaxString::cmp order.
  static int Compare(const DaxString& a, const DaxString& b) { return a.cmp(b); }
  /// Constructs a copy of key at where; false when memory runs out.
  static bool Construct(void* where, const DaxString& key) {
    DaxString* s = new (where) DaxString;
    if (s->assign(key) == DAX_OK) return true;
    s->~DaxString();
    return false;
  }
};

/// The traits DaxMap uses for K by default: integers as unsigned numbers,
/// DaxString keys with DaxString::cmp.
template <class K>
using DaxMapDefaultKey =
    typename std::conditional<std::is_integral<K>::value, DaxMapIntegerKey<K>, DaxMapStringKey>::type;

/// Value type of a set: a map that carries no value.
struct DaxMapNoValue {};

/// Where DaxMap takes its memory from: malloc and free.
struct DaxMapMalloc {
  /// size bytes, or null.
  static void* Allocate(size_t size) { return malloc(size); }
  /// Gives back what Allocate returned.
  static void Free(void* p) { free(p); }
};

/// The ordered map of the plug-ins: a red-black tree with a header node and a
/// nil sentinel, whose nodes come from 4096-byte blocks owned by the map.
///
/// The header is the end position: header.parent is the root (the sentinel
/// while empty), header.left the smallest node and header.right the largest
/// (the header itself while empty). Absent children point to the sentinel.
/// Erased nodes go to a free list and are reused; blocks are freed only when
/// the map is destroyed. Allocation failure is a result: an insertion that
/// gets no node inserts nothing and returns the end position.
///
/// Not thread-safe: the object holding a map guards it with its own lock.
/// A map is neither copyable nor movable (nodes point to its sentinel).
template <class K, class V = DaxMapNoValue, class KeyTraits = DaxMapDefaultKey<K>, class Alloc = DaxMapMalloc>
class DaxMap {
 public:
  enum Colour : int32_t { BLACK = 0, RED = 1 };

  /// One element; the fields are the map's, keys must not be changed.
  struct Node {
    int32_t colour;  ///< BLACK or RED.
    Node* parent;    ///< Parent; the header for the root.
    Node* left;      ///< Left child or the sentinel.
    Node* right;     ///< Right child or the sentinel; next free node on the free list.
    Node* nil;       ///< The map's sentinel, so that a node can be walked alone.
    K key;           ///< The key (never constructed in the header).
    V value;         ///< The value (never constructed in the header).
  };

  /// Result of an insertion.
  struct InsertResult {
    Node* node;     ///< The element with the key, or end() when nothing could be inserted.
    bool inserted;  ///< True when node is new.
  };

  /// Size of a node block.
  static constexpr size_t kBlockSize = 4096;
  /// Nodes per block: as many whole nodes as fit (at least one).
  static constexpr size_t kNodesPerBlock = sizeof(Node) <= kBlockSize ? kBlockSize / sizeof(Node) : 1;

  /// An empty map; takes its first block and the header now (or, when that
  /// fails, at the first insertion). duplicates lets equal keys coexist.
  explicit DaxMap(bool duplicates = false)
      : m_blocks(nullptr), m_free(nullptr), m_next_slot(nullptr), m_block_end(nullptr), m_header(nullptr),
        m_count(0), m_duplicates(duplicates ? 1 : 0), m_nil_node(), m_nil(&m_nil_node) {
    m_nil_node.colour = BLACK;
    m_nil_node.parent = m_nil_node.left = m_nil_node.right = nullptr;
    m_nil_node.nil = &m_nil_node;
    MakeHeader();
  }

  /// Destroys every key and value, then frees all blocks.
  ~DaxMap() {
    if (m_header) ClearSubtree(m_header->parent);
    while (m_blocks) {
      BlockEntry* next = m_blocks->next;
      Alloc::Free(m_blocks->block);
      Alloc::Free(m_blocks);
      m_blocks = next;
    }
  }

  DaxMap(const DaxMap&) = delete;
  DaxMap& operator=(const DaxMap&) = delete;

  /// Number of elements.
  uint64_t size() const { return m_count; }
  /// True without elements.
  bool empty() const { return m_count == 0; }
  /// The smallest element, or end() when empty.
  Node* begin() const { return m_header ? m_header->left : nullptr; }
  /// The end position (the header; null only while the header could not be made).
  Node* end() const { return m_header; }
  /// The element after node in key order, or end().
  static Node* Next(Node* node) {
    Node* nil = node->nil;
    if (node->right != nil) {
      node = node->right;
      while (node->left != nil) node = node->left;
      return node;
    }
    Node* up = node->parent;
    while (node == up->right) {
      node = up;
      up = up->parent;
    }
    // Only the header's right link can lead back to a child: stay there.
    if (node->right != up) node = up;
    return node;
  }

  /// The header node (for walks and checks).
  Node* Header() const { return m_header; }
  /// The nil sentinel.
  Node* Nil() const { return m_nil; }
  /// The root, or the sentinel when empty.
  Node* Root() const { return m_header ? m_header->parent : m_nil; }

  /// The first element whose key is not below key, or end().
  Node* LowerBound(const K& key) const {
    if (!m_header) return nullptr;
    Node* found = m_header;
    for (Node* x = m_header->parent; x != m_nil;) {
      if (KeyTraits::Compare(x->key, key) < 0) {
        x = x->right;
      } else {
        found = x;
        x = x->left;
      }
    }
    return found;
  }
  /// The first element whose key is above key, or end().
  Node* UpperBound(const K& key) const {
    if (!m_header) return nullptr;
    Node* found = m_header;
    for (Node* x = m_header->parent; x != m_nil;) {
      if (KeyTraits::Compare(key, x->key) < 0) {
        found = x;
        x = x->left;
      } else {
        x = x->right;
      }
    }
    return found;
  }
  /// The element with key, or end().
  Node* Find(const K& key) const {
    Node* n = LowerBound(key);
    if (n == m_header || KeyTraits::Compare(key, n->key) < 0) return m_header;
    return n;
  }

  /// Finds key or inserts it with value. An existing key gives {its node,
  /// false} with its value unchanged (unless duplicates are allowed); a new
  /// key {new node, true}; no memory {end(), false} with the map unchanged.
  InsertResult FindOrInsert(const K& key, const V& value = V()) {
    if (!m_header && !MakeHeader()) return {m_header, false};
    Node* parent = m_header;
    bool less = true;
    for (Node* x = m_header->parent; x != m_nil;) {
      parent = x;
      int c = KeyTraits::Compare(key, x->key);
      if (c == 0 && !m_duplicates) return {x, false};
      less = c < 0;
      x = less ? x->left : x->right;
    }
    // A key below every key goes left of the leftmost node: the hint says so.
    Node* hint = (parent != m_header && less && parent == m_header->left) ? parent : nullptr;
    return InsertAt(hint, parent, key, value);
  }

  /// Links a new element under parent: as its left child when parent is the
  /// header (empty map), when a hint is given or when key is below the
  /// parent's key, else as its right child; then restores the red-black
  /// properties. The caller gives the parent an ordered descent found. No
  /// memory: {end(), false} with the map unchanged.
  InsertResult InsertAt(Node* hint, Node* parent, const K& key, const V& value = V()) {
    if (!m_header && !MakeHeader()) return {m_header, false};
    Node* z = TakeNode();
    if (!z) return {m_header, false};
    if (!KeyTraits::Construct(&z->key, key)) {
      GiveBack(z);
      return {m_header, false};
    }
    new (&z->value) V(value);
    z->colour = RED;
    z->left = z->right = m_nil;
    z->nil = m_nil;
    z->parent = parent;
    if (parent == m_header) {
      m_header->parent = z;
      m_header->left = m_header->right = z;
    } else if (hint || KeyTraits::Compare(key, parent->key) < 0) {
      parent->left = z;
      if (parent == m_header->left) m_header->left = z;
    } else {
      parent->right = z;
      if (parent == m_header->right) m_header->right = z;
    }
    InsertFixup(z);
    ++m_count;
    return {z, true};
  }

  /// Unlinks node (a node with two children is replaced by its in-order
  /// successor, which takes its colour), restores the red-black properties,
  /// destroys key and value and puts the node on the free list.
  void Erase(Node* z) {
    Node* root_parent = m_header;
    bool was_leftmost = z == m_header->left, was_rightmost = z == m_header->right;
    Node* y = z;
    int32_t y_colour = y->colour;
    Node* x;
    if (z->left == m_nil) {
      x = z->right;
      Transplant(z, z->right);
    } else if (z->right == m_nil) {
      x = z->left;
      Transplant(z, z->left);
    } else {
      y = z->right;
      while (y->left != m_nil) y = y->left;
      y_colour = y->colour;
      x = y->right;
      if (y->parent == z) {
        x->parent = y;  // x may be the sentinel: the repair needs its parent
      } else {
        Transplant(y, y->right);
        y->right = z->right;
        y->right->parent = y;
      }
      Transplant(z, y);
      y->left = z->left;
      y->left->parent = y;
      y->colour = z->colour;
    }
    if (y_colour == BLACK) EraseFixup(x);
    m_nil->parent = nullptr;
    m_nil->colour = BLACK;
    --m_count;
    Node* root = root_parent->parent;
    if (root == m_nil) {
      m_header->left = m_header->right = m_header;
    } else {
      if (was_leftmost) m_header->left = Minimum(root);
      if (was_rightmost) m_header->right = Maximum(root);
    }
    DestroyElement(z);
    GiveBack(z);
  }

  /// Erases the elements of [first, last); the whole map is cleared instead.
  void Erase(Node* first, Node* last) {
    if (first == begin() && last == end()) {
      Clear();
      return;
    }
    while (first != last) {
      Node* next = Next(first);
      Erase(first);
      first = next;
    }
  }

  /// Erases every element with key; returns how many there were.
  uint64_t EraseKey(const K& key) {
    Node* first = LowerBound(key);
    Node* last = UpperBound(key);
    uint64_t n = 0;
    for (Node* p = first; p != last; p = Next(p)) ++n;
    Erase(first, last);
    return n;
  }

  /// Returns every node of the subtree under node to the free list,
  /// destroying keys and values. Leaves the links of the tree above as they
  /// were: Clear fixes the header.
  void ClearSubtree(Node* node) {
    while (node != m_nil && node) {
      ClearSubtree(node->right);
      Node* left = node->left;
      DestroyElement(node);
      GiveBack(node);
      node = left;
    }
  }

  /// Erases everything; the nodes stay with the map for reuse.
  void Clear() {
    if (!m_header) return;
    ClearSubtree(m_header->parent);
    m_header->parent = m_nil;
    m_header->left = m_header->right = m_header;
    m_count = 0;
  }

 private:
  struct BlockEntry {
    BlockEntry* next;
    void* block;
  };

  bool MakeHeader() {
    Node* h = TakeNode();
    if (!h) return false;
    h->colour = RED;
    h->parent = m_nil;
    h->left = h->right = h;
    h->nil = m_nil;
    m_header = h;
    return true;
  }

  Node* TakeNode() {
    if (m_free) {
      Node* n = m_free;
      m_free = n->right;
      return n;
    }
    if (m_next_slot == m_block_end) {
      BlockEntry* entry = static_cast<BlockEntry*>(Alloc::Allocate(sizeof(BlockEntry)));
      if (!entry) return nullptr;
      void* block = Alloc::Allocate(kNodesPerBlock * sizeof(Node));
      if (!block) {
        Alloc::Free(entry);
        return nullptr;
      }
      entry->block = block;
      entry->next = m_blocks;
      m_blocks = entry;
      m_next_slot = static_cast<Node*>(block);
      m_block_end = m_next_slot + kNodesPerBlock;
    }
    return m_next_slot++;
  }

  void GiveBack(Node* n) {
    n->right = m_free;
    m_free = n;
  }

  void DestroyElement(Node* n) {
    n->key.~K();
    n->value.~V();
  }

  Node* Minimum(Node* n) const {
    while (n->left != m_nil) n = n->left;
    return n;
  }
  Node* Maximum(Node* n) const {
    while (n->right != m_nil) n = n->right;
    return n;
  }

  void Transplant(Node* u, Node* v) {
    if (u->parent == m_header)
      m_header->parent = v;
    else if (u == u->parent->left)
      u->parent->left = v;
    else
      u->parent->right = v;
    v->parent = u->parent;
  }

  void RotateLeft(Node* x) {
    Node* y = x->right;
    x->right = y->left;
    if (y->left != m_nil) y->left->parent = x;
    y->parent = x->parent;
    if (x->parent == m_header)
      m_header->parent = y;
    else if (x == x->parent->left)
      x->parent->left = y;
    else
      x->parent->right = y;
    y->left = x;
    x->parent = y;
  }

  void RotateRight(Node* x) {
    Node* y = x->left;
    x->left = y->right;
    if (y->right != m_nil) y->right->parent = x;
    y->parent = x->parent;
    if (x->parent == m_header)
      m_header->parent = y;
    else if (x == x->parent->right)
      x->parent->right = y;
    else
      x->parent->left = y;
    y->right = x;
    x->parent = y;
  }

  void InsertFixup(Node* z) {
    // The header is red, so the loop must stop at the root itself.
    while (z != m_header->parent && z->parent->colour == RED) {
      Node* p = z->parent;
      Node* g = p->parent;  // p is red, so not the root: g is a real node
      if (p == g->left) {
        Node* uncle = g->right;
        if (uncle->colour == RED) {
          p->colour = BLACK;
          uncle->colour = BLACK;
          g->colour = RED;
          z = g;
        } else {
          if (z == p->right) {
            z = p;
            RotateLeft(z);
            p = z->parent;
          }
          p->colour = BLACK;
          g->colour = RED;
          RotateRight(g);
        }
      } else {
        Node* uncle = g->left;
        if (uncle->colour == RED) {
          p->colour = BLACK;
          uncle->colour = BLACK;
          g->colour = RED;
          z = g;
        } else {
          if (z == p->left) {
            z = p;
            RotateRight(z);
            p = z->parent;
          }
          p->colour = BLACK;
          g->colour = RED;
          RotateLeft(g);
        }
      }
    }
    m_header->parent->colour = BLACK;
  }

  void EraseFixup(Node* x) {
    while (x != m_header->parent && x->colour == BLACK) {
      Node* p = x->parent;
      if (x == p->left) {
        Node* w = p->right;
        if (w->colour == RED) {
          w->colour = BLACK;
          p->colour = RED;
          RotateLeft(p);
          w = p->right;
        }
        if (w->left->colour == BLACK && w->right->colour == BLACK) {
          w->colour = RED;
          x = p;
        } else {
          if (w->right->colour == BLACK) {
            w->left->colour = BLACK;
            w->colour = RED;
            RotateRight(w);
            w = p->right;
          }
          w->colour = p->colour;
          p->colour = BLACK;
          w->right->colour = BLACK;
          RotateLeft(p);
          x = m_header->parent;
        }
      } else {
        Node* w = p->left;
        if (w->colour == RED) {
          w->colour = BLACK;
          p->colour = RED;
          RotateRight(p);
          w = p->left;
        }
        if (w->right->colour == BLACK && w->left->colour == BLACK) {
          w->colour = RED;
          x = p;
        } else {
          if (w->left->colour == BLACK) {
            w->right->colour = BLACK;
            w->colour = RED;
            RotateLeft(w);
            w = p->left;
          }
          w->colour = p->colour;
          p->colour = BLACK;
          w->left->colour = BLACK;
          RotateRight(p);
          x = m_header->parent;
        }
      }
    }
    x->colour = BLACK;
  }

  BlockEntry* m_blocks;  // newest first
  Node* m_free;          // linked through right
  Node* m_next_slot;     // next unused node of the current block
  Node* m_block_end;
  Node* m_header;
  uint64_t m_count;
  uint8_t m_duplicates;
  Node m_nil_node;  // the sentinel; its key and value are never used
  Node* m_nil;
};

#endif  // DAX_MAP_H
