// A doubly linked list whose links live inside the elements. A node that
// points to itself is detached; destroying a node unlinks it.
#pragma once

namespace vac {
namespace container {

template <typename T>
class IntrusiveList;

template <typename T>
class IntrusiveListNode {
 public:
  IntrusiveListNode() : prev_(this), next_(this) {}
  IntrusiveListNode(const IntrusiveListNode&) = delete;
  IntrusiveListNode& operator=(const IntrusiveListNode&) = delete;
  virtual ~IntrusiveListNode() { RemoveFromList(); }

  bool IsLinked() const { return next_ != this; }
  void RemoveFromList() {
    prev_->next_ = next_;
    next_->prev_ = prev_;
    prev_ = next_ = this;
  }
  // Links this node in before `position` (detaching it first).
  void InsertBefore(IntrusiveListNode* position) {
    RemoveFromList();
    prev_ = position->prev_;
    next_ = position;
    position->prev_->next_ = this;
    position->prev_ = this;
  }
  T* GetSelf() { return static_cast<T*>(this); }

 private:
  friend class IntrusiveList<T>;
  IntrusiveListNode* prev_;
  IntrusiveListNode* next_;
};

template <typename T>
class IntrusiveList {
 public:
  IntrusiveList() = default;
  IntrusiveList(const IntrusiveList&) = delete;
  IntrusiveList& operator=(const IntrusiveList&) = delete;
  // Detaches every element; the elements are not destroyed.
  ~IntrusiveList() { clear(); }

  void push_back(T& element) { element.IntrusiveListNode<T>::InsertBefore(&head_); }
  bool empty() const { return head_.next_ == &head_; }
  void clear() {
    while (!empty()) head_.next_->RemoveFromList();
  }
  // Calls visit(T&) for each element in order; stops when it answers true.
  template <typename Visit>
  T* FindIf(Visit&& visit) {
    for (IntrusiveListNode<T>* node = head_.next_; node != &head_; node = node->next_) {
      if (visit(*static_cast<T*>(node))) return static_cast<T*>(node);
    }
    return nullptr;
  }

 private:
  struct Head : IntrusiveListNode<T> {};
  Head head_;
};

}  // namespace container
}  // namespace vac
