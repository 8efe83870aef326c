// SPDX-License-Identifier: GPL-2.0
/*
 * The handles of the OS layer's objects: a fixed table of slots under one
 * raw spinlock, so a lookup works in any context (a semaphore is unlocked
 * from a hard interrupt) and nothing is allocated under the lock. A handle
 * is the object's kind (top four bits), a generation count of its slot and
 * the slot's index, so a deleted object's handle names nothing for a long
 * while even when its slot is taken again.
 */
#define pr_fmt(fmt) KBUILD_MODNAME ": handles: " fmt

#include <linux/kernel.h>
#include <linux/spinlock.h>

#include "layer.h"
#include "x_dbg_drv.h"

#define DRVUART_SLOTS 256u
#define DRVUART_GEN_BITS 20u

struct drvuart_slot {
	struct drvuart_obj *obj;
	u32 gen;
};

static DEFINE_RAW_SPINLOCK(handles_lock);
static struct drvuart_slot handles[DRVUART_SLOTS];
/* lockdep's class of each slot: keys must be static; the module's unload
 * drops the classes with its memory. */
static struct lock_class_key slot_keys[DRVUART_SLOTS] __maybe_unused;
static unsigned int handles_next;

static HANDLE_T make_handle(enum drvuart_kind kind, u32 gen, unsigned int slot)
{
	return ((u32)kind << 28) | ((gen & ((1u << DRVUART_GEN_BITS) - 1)) << 8) | slot;
}

/* The slot a handle names, when it names a live object of that kind. */
static struct drvuart_slot *find_slot(HANDLE_T handle, enum drvuart_kind kind)
{
	struct drvuart_slot *s;

	if ((handle >> 28) != (u32)kind)
		return NULL;
	s = &handles[handle & 0xffu];
	if (!s->obj || s->obj->handle != handle)
		return NULL;
	return s;
}

INT32 drvuart_obj_add(struct drvuart_obj *obj, enum drvuart_kind kind,
		      const struct drvuart_obj_ops *ops, HANDLE_T *handle)
{
	unsigned long flags;
	unsigned int i, slot;

	kref_init(&obj->ref);
	obj->kind = kind;
	obj->ops = ops;
	raw_spin_lock_irqsave(&handles_lock, flags);
	/* Round-robin over the slots, so a freed slot is the last reused. */
	for (i = 0; i < DRVUART_SLOTS; i++) {
		slot = (handles_next + i) % DRVUART_SLOTS;
		if (!handles[slot].obj)
			break;
	}
	if (i == DRVUART_SLOTS) {
		raw_spin_unlock_irqrestore(&handles_lock, flags);
		return OSR_NO_RESOURCE;
	}
	handles_next = slot + 1;
	handles[slot].gen++;
	obj->handle = make_handle(kind, handles[slot].gen, slot);
	handles[slot].obj = obj;
	raw_spin_unlock_irqrestore(&handles_lock, flags);
	/* Before the handle is out, so no one waits on the map unset. Every
	 * wait or hold of these objects may sleep. */
	lockdep_init_map_wait(&obj->dep_map, ops->what, &slot_keys[slot], 0, LD_WAIT_SLEEP);
	*handle = obj->handle;
	return OSR_OK;
}

struct drvuart_obj *drvuart_obj_get(HANDLE_T handle, enum drvuart_kind kind)
{
	struct drvuart_obj *obj = NULL;
	struct drvuart_slot *s;
	unsigned long flags;

	raw_spin_lock_irqsave(&handles_lock, flags);
	s = find_slot(handle, kind);
	if (s) {
		obj = s->obj;
		kref_get(&obj->ref);
	}
	raw_spin_unlock_irqrestore(&handles_lock, flags);
	return obj;
}

struct drvuart_obj *drvuart_obj_remove(HANDLE_T handle, enum drvuart_kind kind)
{
	struct drvuart_obj *obj = NULL;
	struct drvuart_slot *s;
	unsigned long flags;

	raw_spin_lock_irqsave(&handles_lock, flags);
	s = find_slot(handle, kind);
	if (s) {
		obj = s->obj;
		s->obj = NULL;
	}
	raw_spin_unlock_irqrestore(&handles_lock, flags);
	return obj;
}

static void obj_release(struct kref *ref)
{
	struct drvuart_obj *obj = container_of(ref, struct drvuart_obj, ref);

	obj->ops->free(obj);
}

void drvuart_obj_put(struct drvuart_obj *obj)
{
	kref_put(&obj->ref, obj_release);
}

unsigned int drvuart_obj_reclaim(void)
{
	struct drvuart_obj *obj;
	unsigned long flags;
	unsigned int slot, n = 0;
	char expr[96];

	for (slot = 0; slot < DRVUART_SLOTS; slot++) {
		raw_spin_lock_irqsave(&handles_lock, flags);
		obj = handles[slot].obj;
		handles[slot].obj = NULL;
		raw_spin_unlock_irqrestore(&handles_lock, flags);
		if (!obj)
			continue;
		n++;
		if (obj->name[0])
			snprintf(expr, sizeof(expr), DRVUART_NAME " left %s %s (0x%08x) behind",
				 obj->ops->what, obj->name, obj->handle);
		else
			snprintf(expr, sizeof(expr), DRVUART_NAME " left %s 0x%08x behind",
				 obj->ops->what, obj->handle);
		Assert(expr, __FILE__, __LINE__);
		obj->ops->retire(obj);
		drvuart_obj_put(obj);
	}
	return n;
}
