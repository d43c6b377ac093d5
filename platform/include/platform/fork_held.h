#pragma once
// Objects whose in-process locks and turns must not outlive fork: a child
// must never find one held, or waited for, by a thread it does not have.
#include <pthread.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace qv::proc {

// The live objects of type T of this process (each adds itself when made and
// removes itself when gone). Fork takes every one's short locks with
// T::forkLock() (which must not wait for anything but them), the parent then
// releases them with T::forkUnlock(), and the child with T::forkChild(), which
// starts the object afresh: nothing held, no one waiting.
template <class T>
class ForkHeld {
 public:
  static void add(T* t) {
    Live& l = live();
    std::lock_guard<std::mutex> g(l.m);
    l.all.push_back(t);
  }
  static void remove(T* t) {
    Live& l = live();
    std::lock_guard<std::mutex> g(l.m);
    l.all.erase(std::find(l.all.begin(), l.all.end(), t));
  }

 private:
  struct Live {
    std::mutex m;
    std::vector<T*> all;
  };
  static Live& live() {
    // Never destroyed: fork handlers may run after static destructors.
    static Live* made = [] {
      auto* l = new Live;
      ::pthread_atfork(
          [] {
            live().m.lock();
            for (T* t : live().all) t->forkLock();
          },
          [] {
            for (T* t : live().all) t->forkUnlock();
            live().m.unlock();
          },
          [] {
            for (T* t : live().all) t->forkChild();
            live().m.unlock();
          });
      return l;
    }();
    return *made;
  }
};

}  // namespace qv::proc
