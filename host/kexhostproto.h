#ifndef KEX_HOST_PROTO_H
#define KEX_HOST_PROTO_H
/*
 * The host extension protocol, as both sides see it: the library's five exported entry points,
 * the 104-byte declaration records, the slots of the host callback table and the type codes.
 * Plain C so that any host (kexhost is one) can include it without the library's C++ headers.
 *
 * The host callback table is an array of pointer-sized entries addressed by slot index (slot n
 * is entry n, at byte offset n * sizeof(uintptr_t)). Every entry holds a function of the type
 * named for its slot, except KEX_SLOT_MODULE_INSTANCE, which is a data word. A host provides
 * KEX_HOST_SLOT_COUNT entries; entries it does not implement are 0.
 *
 * All values that scripts see as handles (object handles, string handles, "_H") are 32-bit
 * ids from tables of their owner, never truncated pointers.
 */
#include <stdarg.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- type codes (declaration records, DeclareMethod, DeclareProperty) -------------------- */
enum {
    KEX_TYPE_VOID = 0, /* no value: the result of a method that returns nothing */
    KEX_TYPE_INTEGER = 1, /* 32-bit signed integer */
    KEX_TYPE_STRING = 3, /* a host string handle */
    KEX_TYPE_NATIVE = 4 /* a 32-bit value the host stores for the library (properties) */
};

/* ---- declaration records ----------------------------------------------------------------- */
#define KEX_DECL_NAME_FIELD 32 /* name field of a record: 31 characters and a NUL */
#define KEX_DECL_MAX_ARGS 16 /* argument type codes in a record */
#define KEX_DECL_FUNCTION 0x100u /* flags bit: a function (clear: a global object) */
/* The name buffer a host gives __ZQdecl32 holds this many bytes; declared names are shorter. */
#define KEX_DECL_NAME_BUFFER 256

typedef struct KexDeclarationRecord {
    char name[KEX_DECL_NAME_FIELD]; /* upper case, NUL-terminated; empty for a global object */
    uint32_t flags; /* low byte: result type code; KEX_DECL_FUNCTION */
    int32_t argument_count;
    int32_t argument_types[KEX_DECL_MAX_ARGS]; /* script order; entries past the count unused */
} KexDeclarationRecord;

#ifdef __cplusplus
static_assert(sizeof(KexDeclarationRecord) == 104, "declaration records are 104 bytes");
#else
_Static_assert(sizeof(KexDeclarationRecord) == 104, "declaration records are 104 bytes");
#endif

/* ---- host objects and strings ------------------------------------------------------------ */
typedef int32_t KexObject; /* host object handle */
typedef int32_t KexString; /* host string handle */
#define KEX_NO_OWNER (-2) /* CreateObject: an object without an owner */

/* A method handler takes no machine arguments; it returns what its last ReturnVoid,
 * PushInteger or PushString gave back. */
typedef intptr_t (*KexMethodHandler)(void);

/* ---- slots of the host callback table ---------------------------------------------------- */
enum {
    KEX_SLOT_MAKE_STRING = 17,
    KEX_SLOT_STRING_POINTER = 18,
    KEX_SLOT_RELEASE_STRING = 20,
    KEX_SLOT_REGISTER_GLOBAL = 25,
    KEX_SLOT_EVENT_RESULT = 40,
    KEX_SLOT_POP_INTEGER = 41,
    KEX_SLOT_POP_STRING = 43,
    KEX_SLOT_RETURN_VOID = 46,
    KEX_SLOT_PUSH_INTEGER = 47,
    KEX_SLOT_PUSH_STRING = 49,
    KEX_SLOT_DECLARE_PROPERTY = 57,
    KEX_SLOT_CREATE_OBJECT = 58,
    KEX_SLOT_DESTROY_OBJECT = 60,
    KEX_SLOT_CURRENT_OBJECT = 61,
    KEX_SLOT_DECLARE_METHOD = 63,
    KEX_SLOT_EVENT_TARGET = 64,
    KEX_SLOT_SET_OBJECT_ATTRIBUTE = 65,
    KEX_SLOT_SET_PROPERTY = 74,
    KEX_SLOT_GET_PROPERTY = 78,
    KEX_SLOT_FIRE_EVENT = 81,
    KEX_SLOT_MODULE_INSTANCE = 108, /* data word, not a function */
    KEX_SLOT_RAISE_ERROR = 111,
    /* Ours: the running call failed; the text is the report. The host turns it into an
     * ordinary script error once the entry point or handler has returned. */
    KEX_SLOT_SCRIPT_ERROR = 120,
    KEX_HOST_SLOT_COUNT = 128
};

typedef KexString (*KexMakeStringFn)(const char* text);
typedef const char* (*KexStringPointerFn)(KexString handle);
typedef void (*KexReleaseStringFn)(KexString handle);
typedef void (*KexRegisterGlobalFn)(const char* name, KexObject object, int32_t reserved);
typedef int32_t (*KexEventResultFn)(void);
typedef int32_t (*KexPopIntegerFn)(void);
typedef KexString (*KexPopStringFn)(void);
typedef intptr_t (*KexReturnVoidFn)(void);
typedef intptr_t (*KexPushIntegerFn)(int32_t value);
typedef intptr_t (*KexPushStringFn)(KexString handle);
typedef void (*KexDeclarePropertyFn)(KexObject object, const char* name, int32_t type, int32_t reserved);
typedef KexObject (*KexCreateObjectFn)(KexObject owner);
typedef void (*KexDestroyObjectFn)(KexObject object);
typedef KexObject (*KexCurrentObjectFn)(void);
/* flags is always 1; argument_types holds argument_count type codes in script order. */
typedef void (*KexDeclareMethodFn)(KexObject object, KexMethodHandler handler, int32_t flags,
    const char* name, int32_t result_type, int32_t argument_count, const int32_t* argument_types);
typedef int32_t (*KexEventTargetFn)(KexObject object);
typedef void (*KexSetObjectAttributeFn)(KexObject object, int32_t attribute);
typedef void (*KexSetPropertyFn)(KexObject object, const char* name, uint32_t value, int32_t reserved);
typedef uint32_t (*KexGetPropertyFn)(KexObject object, const char* name, int32_t reserved);
typedef void (*KexFireEventFn)(int32_t target, const char* event);
typedef void (*KexRaiseErrorFn)(const char* format, va_list* args);
typedef void (*KexScriptErrorFn)(const char* text);

/* ---- the library's exported entry points ------------------------------------------------- */
/* Called once, first: keeps the table for the life of the process; returns the entry count. */
typedef int32_t (*KexInitFn)(const uintptr_t* table);
/* Copies record `index` and its full name (into KEX_DECL_NAME_BUFFER bytes); 1, or -1 for an
 * index outside the table. */
typedef int32_t (*KexDeclFn)(int32_t index, KexDeclarationRecord* record, char* name);
/* Called once after the declarations were read, with the host's own owner object; 0. */
typedef int32_t (*KexStartFn)(KexObject owner);
/* Declared functions take their arguments from PopInteger/PopString and push one result. */
typedef void (*KexDeclaredFn)(void);

#define KEX_ENTRY_INIT "__ZQinit32"
#define KEX_ENTRY_DECL "__ZQdecl32"
#define KEX_ENTRY_START "__ZQstart32"

#ifdef __cplusplus
}
#endif
#endif /* KEX_HOST_PROTO_H */
