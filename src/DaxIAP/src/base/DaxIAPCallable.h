#ifndef DAX_IAP_CALLABLE_H
#define DAX_IAP_CALLABLE_H

#include <new>
#include <tuple>
#include <utility>

#include "DaxIAPSharedRef.h"
#include "DaxTypes.h"
#include "IDaxBlob.h"

/// A call object an executor runs: in place, or cloned into a queue.
class DaxIAPCallable {
 public:
  virtual ~DaxIAPCallable() {}
  /// Runs the call and returns its result.
  virtual VelmoraError Invoke() = 0;
  /// A new heap copy, or null when no memory is left.
  virtual DaxIAPCallable* Clone() const = 0;
};

/// How a bound call keeps one argument of a feature method (declared type
/// P) until it runs. Plain values and pointers into the caller's stack are
/// kept as they are; the specialisations below keep references alive or
/// copy records.
template <class P>
struct DaxIAPArgument {
  typedef P Stored;
  static P Pass(Stored& stored) { return stored; }
};

/// A shared reference passed by reference: the bound call keeps one more
/// strong reference; the client gets a further temporary copy.
template <class R>
struct DaxIAPArgument<const DaxSharedRef<R>&> {
  typedef DaxSharedRef<R> Stored;
  struct Temporary {
    explicit Temporary(const Stored& s) : ref(s) {}
    operator const DaxSharedRef<R>&() const { return ref; }
    DaxSharedRef<R> ref;
  };
  static Temporary Pass(Stored& stored) { return Temporary(stored); }
};

/// A shared reference passed by pointer: as above; a null pointer stays null.
template <class R>
struct DaxIAPArgument<const DaxSharedRef<R>*> {
  struct Stored {
    DaxSharedRef<R> ref;
    bool present;
    Stored(const DaxSharedRef<R>* p) : ref(p ? *p : DaxSharedRef<R>()), present(p != nullptr) {}
  };
  struct Temporary {
    explicit Temporary(const Stored& s) : ref(s.ref), present(s.present) {}
    operator const DaxSharedRef<R>*() const { return present ? &ref : nullptr; }
    DaxSharedRef<R> ref;
    bool present;
  };
  static Temporary Pass(Stored& stored) { return Temporary(stored); }
};

/// A record passed by address: copied by value; the client gets the address
/// of the copy, which lives as long as the bound call. Null stays null.
template <class R>
struct DaxIAPArgument<const R*> {
  struct Stored {
    R copy;
    bool present;
    Stored(const R* p) : copy(p ? *p : R()), present(p != nullptr) {}
  };
  static const R* Pass(Stored& stored) { return stored.present ? &stored.copy : nullptr; }
};

/// A blob: held by one reference (AddRef when bound, Release when the bound
/// call goes); a null blob is passed as null.
template <>
struct DaxIAPArgument<IDaxBlob*> {
  struct Stored {
    IDaxBlob* blob;
    Stored(IDaxBlob* b) : blob(b) {
      if (blob) blob->AddRef();
    }
    Stored(const Stored& other) : blob(other.blob) {
      if (blob) blob->AddRef();
    }
    Stored& operator=(const Stored&) = delete;
    ~Stored() {
      if (blob) blob->Release();
    }
  };
  static IDaxBlob* Pass(Stored& stored) { return stored.blob; }
};

/// A call of one member of a feature interface on a client instance, with
/// copies of its arguments: one template for every method of every family.
template <class I, class... P>
class DaxIAPBoundCall final : public DaxIAPCallable {
 public:
  typedef VelmoraError (I::*Member)(P...);

  template <class... A>
  DaxIAPBoundCall(Member member, I* instance, A&&... args)
      : m_member(member), m_instance(instance), m_args(static_cast<A&&>(args)...) {}
  DaxIAPBoundCall(const DaxIAPBoundCall&) = default;

  VelmoraError Invoke() override { return InvokeWith(std::index_sequence_for<P...>()); }
  DaxIAPCallable* Clone() const override { return new (std::nothrow) DaxIAPBoundCall(*this); }

 private:
  template <size_t... N>
  VelmoraError InvokeWith(std::index_sequence<N...>) {
    return (m_instance->*m_member)(DaxIAPArgument<P>::Pass(std::get<N>(m_args))...);
  }

  Member m_member;
  I* m_instance;
  std::tuple<typename DaxIAPArgument<P>::Stored...> m_args;
};

/// Shared hold of a monitor, owned only through a shared reference: the
/// hold ends when the last reference to the token goes.
template <class Monitor>
class DaxIAPHoldToken {
 public:
  explicit DaxIAPHoldToken(Monitor* monitor) : m_monitor(monitor), m_acquired(0) {}
  ~DaxIAPHoldToken() {
    if (m_acquired) m_monitor->UnlockShared();
  }
  DaxIAPHoldToken(const DaxIAPHoldToken&) = delete;
  DaxIAPHoldToken& operator=(const DaxIAPHoldToken&) = delete;
  /// Takes the shared hold (may wait for an exclusive request).
  void Acquire() {
    m_monitor->LockShared();
    m_acquired = 1;
  }

 private:
  Monitor* m_monitor;
  uint8_t m_acquired;
};

/// The call a holder hands to its executor: the bound call guarded by the
/// holder's shared hold and a strong reference to the client, so that
/// neither the registration nor the client can go while a copy exists.
template <class I, class Token>
class DaxIAPGuardedCall final : public DaxIAPCallable {
 public:
  DaxIAPGuardedCall(const DaxSharedRef<Token>& token, DaxIAPCallable* bound, const DaxSharedRef<I>& client)
      : m_token(token), m_bound(bound), m_client(client) {}
  /// Releases the client, the bound call, then the hold token.
  ~DaxIAPGuardedCall() override {
    m_client.reset();
    delete m_bound;
    m_bound = nullptr;
    m_token.reset();
  }
  DaxIAPGuardedCall(const DaxIAPGuardedCall&) = delete;
  DaxIAPGuardedCall& operator=(const DaxIAPGuardedCall&) = delete;

  VelmoraError Invoke() override { return m_bound ? m_bound->Invoke() : DAX_OK; }
  /// Null when the copy or its bound call cannot be allocated.
  DaxIAPCallable* Clone() const override {
    DaxIAPCallable* bound = nullptr;
    if (m_bound) {
      bound = m_bound->Clone();
      if (!bound) return nullptr;
    }
    DaxIAPGuardedCall* copy = new (std::nothrow) DaxIAPGuardedCall(m_token, bound, m_client);
    if (!copy) delete bound;
    return copy;
  }

 private:
  DaxSharedRef<Token> m_token;
  DaxIAPCallable* m_bound;
  DaxSharedRef<I> m_client;
};

#endif  // DAX_IAP_CALLABLE_H
