// The lockable doubly linked list. Every element is copied into its node, right after the node's
// links, at an offset aligned for any type. Only adt_dlist_lock/unlock touch the list's lock; the
// count is atomic so that adt_dlist_size and adt_dlist_empty may be read without it.
#include <atomic>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <new>

#include "os_faults.h"
#include "os_support.h"

// The links at the front of each allocation; the element's bytes follow at DATA_OFFSET. owner lets
// a call check that a node belongs to the list it was given without walking the list.
struct adt_dlist_node {
    adt_dlist_node *prev;
    adt_dlist_node *next;
    adt_dlist *owner;
};

// An empty list has both head and tail null, and link_after and unlink keep the two in step. The
// mutex is recursive, so a thread that holds the lock may take it again, but it must unlock as
// many times as it locked.
struct adt_dlist {
    size_t element_size;
    adt_dlist_node *head = nullptr;
    adt_dlist_node *tail = nullptr;
    std::atomic<size_t> count{0};
    std::recursive_mutex lock;
};

namespace {
// Rounds the node size up to the strictest alignment: with 8-byte pointers and an alignment of 16,
// (24 + 15) / 16 * 16 gives 32.
constexpr size_t DATA_OFFSET = (sizeof(adt_dlist_node) + alignof(std::max_align_t) - 1) /
                               alignof(std::max_align_t) * alignof(std::max_align_t);

unsigned char *node_data(adt_dlist_node *node)
{
    return reinterpret_cast<unsigned char *>(node) + DATA_OFFSET;
}

// Makes an unlinked node that holds a byte copy of the element. No copy constructor or destructor
// runs for the element, so its type must stand being copied with memcpy, and whatever it points to
// remains the caller's to release.
adt_dlist_node *new_node(adt_dlist *list, const void *element)
{
    if (os_detail::fault_hit(OS_FAULT_DLIST_ADD)) {
        return nullptr;
    }
    void *mem = ::operator new(DATA_OFFSET + list->element_size, std::nothrow);
    if (mem == nullptr) {
        return nullptr;
    }
    auto *node = new (mem) adt_dlist_node{nullptr, nullptr, list};
    std::memcpy(node_data(node), element, list->element_size);
    return node;
}

// Links node in after 'after' (null: at the head).
void link_after(adt_dlist *list, adt_dlist_node *after, adt_dlist_node *node)
{
    node->prev = after;
    // Read before after->next is overwritten below, or the rest of the list would be lost. With
    // 'after' null the old head becomes the second node.
    node->next = after != nullptr ? after->next : list->head;
    if (node->next != nullptr) {
        node->next->prev = node;
    } else {
        list->tail = node;
    }
    if (after != nullptr) {
        after->next = node;
    } else {
        list->head = node;
    }
    // Relaxed is enough for a bare number; a count read without the lock says nothing about
    // whether the links can be followed.
    list->count.fetch_add(1, std::memory_order_relaxed);
}

// Takes the node out of the chain but leaves its own links and memory alone; the caller frees it
// afterwards.
void unlink(adt_dlist *list, adt_dlist_node *node)
{
    if (node->prev != nullptr) {
        node->prev->next = node->next;
    } else {
        list->head = node->next;
    }
    if (node->next != nullptr) {
        node->next->prev = node->prev;
    } else {
        list->tail = node->prev;
    }
    list->count.fetch_sub(1, std::memory_order_relaxed);
}

void free_node(adt_dlist_node *node)
{
    // The node was built by placement new in raw memory, so it is ended in two steps, the
    // destructor and then the matching operator delete.
    node->~adt_dlist_node();
    ::operator delete(node);
}

// Reads the node itself, so it can tell another list's node from this one's but must not be given
// a node that was already deleted.
bool owns(const adt_dlist *list, const adt_dlist_node *node)
{
    return node != nullptr && node->owner == list;
}
} // namespace

adt_dlist_t *adt_dlist_create(size_t element_size)
{
    if (element_size == 0 || os_detail::fault_hit(OS_FAULT_DLIST_CREATE)) {
        return nullptr;
    }
    auto *list = new (std::nothrow) adt_dlist;
    if (list != nullptr) {
        list->element_size = element_size;
    }
    return list;
}

// Adds after node, or at the end when node is null. On an empty list the tail is null too, so
// link_after places the new node at the head. Returns null, with the list unchanged, on bad
// arguments or when no node can be made.
adt_dlist_node_t *adt_dlist_add(adt_dlist_t *list, adt_dlist_node_t *node, const void *element)
{
    if (list == nullptr || element == nullptr || (node != nullptr && !owns(list, node))) {
        return nullptr;
    }
    adt_dlist_node *n = new_node(list, element);
    if (n != nullptr) {
        link_after(list, node != nullptr ? node : list->tail, n);
    }
    return n;
}

// Adds before node by linking after its predecessor: before B in A, B means after A, and before
// the head means after null, which is the head position. A null node appends, just as in
// adt_dlist_add.
adt_dlist_node_t *adt_dlist_insert(adt_dlist_t *list, adt_dlist_node_t *node, const void *element)
{
    if (list == nullptr || element == nullptr || (node != nullptr && !owns(list, node))) {
        return nullptr;
    }
    adt_dlist_node *n = new_node(list, element);
    if (n != nullptr) {
        link_after(list, node != nullptr ? node->prev : list->tail, n);
    }
    return n;
}

adt_dlist_node_t *adt_dlist_head(adt_dlist_t *list)
{
    return list != nullptr ? list->head : nullptr;
}
adt_dlist_node_t *adt_dlist_tail(adt_dlist_t *list)
{
    return list != nullptr ? list->tail : nullptr;
}
adt_dlist_node_t *adt_dlist_next(adt_dlist_node_t *node)
{
    return node != nullptr ? node->next : nullptr;
}
adt_dlist_node_t *adt_dlist_prev(adt_dlist_node_t *node)
{
    return node != nullptr ? node->prev : nullptr;
}
void *adt_dlist_getdata(adt_dlist_node_t *node)
{
    // The address points into the node, and nodes are never moved, so it holds until that node is
    // deleted or the list destroyed.
    return node != nullptr ? node_data(node) : nullptr;
}

size_t adt_dlist_size(const adt_dlist_t *list)
{
    return list != nullptr ? list->count.load(std::memory_order_relaxed) : 0;
}

int adt_dlist_empty(const adt_dlist_t *list)
{
    return adt_dlist_size(list) == 0;
}

int adt_dlist_delete(adt_dlist_t *list, adt_dlist_node_t *node)
{
    if (list == nullptr || !owns(list, node)) {
        return 0;
    }
    unlink(list, node);
    free_node(node);
    return 1;
}

adt_dlist_node_t *adt_dlist_delete_ex(adt_dlist_t *list, adt_dlist_node_t *node)
{
    if (list == nullptr || !owns(list, node)) {
        return nullptr;
    }
    // Fetched while the node still exists, so a loop can delete as it walks; null means the
    // deleted node was the last or the call was refused.
    adt_dlist_node *next = node->next;
    unlink(list, node);
    free_node(node);
    return next;
}

// Frees the nodes without unlinking them one by one, as the whole list goes. No other thread may
// still use the list or hold its lock, since destroying a held mutex is undefined.
void adt_dlist_destroy(adt_dlist_t *list)
{
    if (list == nullptr) {
        return;
    }
    for (adt_dlist_node *n = list->head; n != nullptr;) {
        adt_dlist_node *next = n->next;
        free_node(n);
        n = next;
    }
    delete list;
}

int adt_dlist_lock(adt_dlist_t *list)
{
    if (list == nullptr) {
        return 0;
    }
    list->lock.lock();
    return 1;
}

int adt_dlist_unlock(adt_dlist_t *list)
{
    if (list == nullptr) {
        return 0;
    }
    list->lock.unlock();
    return 1;
}
