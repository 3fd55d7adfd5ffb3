/* The C interface of the status plug-in libVelarnStatus.so, which the application loads at run time
 * and binds by name. Texts are NUL-terminated UTF-8 and belong to the caller for the duration of a
 * call.
 *
 * Status functions and the save panel: main thread only; both callbacks are called on the main
 * thread. Keyring functions: any thread, also at the same time. */
#ifndef VELARN_STATUS_H_
#define VELARN_STATUS_H_

#ifdef __cplusplus
extern "C" {
#endif

/* Codes given to the action callback. */
enum {
  VL_ACTION_CHECK_UPDATES = 1,   /* the update item while no newer version is known */
  VL_ACTION_DOWNLOAD_UPDATE = 2, /* the update item while a newer version is known */
  VL_ACTION_QUIT = 3 /* the quit item, and every termination signal while the item exists */
};

/* Keyring status numbers. */
enum {
  VL_STATUS_OK = 0,
  VL_STATUS_ITEM_NOT_FOUND = -25300,
  VL_STATUS_VALUE_TOO_LONG = -26275, /* the stored value is longer than 4096 bytes */
  VL_STATUS_OUT_OF_MEMORY = -108,
  VL_STATUS_NOT_AVAILABLE = -25291,   /* no session bus, or no Secret Service on it */
  VL_STATUS_NO_SUCH_KEYRING = -25294, /* the Secret Service has no default collection */
  VL_STATUS_LOCKED = -25308,          /* the collection or item is locked and was not unlocked */
  VL_STATUS_CANCELLED = -128,       /* the unlock prompt was dismissed or the call was cancelled */
  VL_STATUS_INVALID_ARGUMENT = -50, /* a NULL account or value pointer */
  VL_STATUS_INTERNAL = -2070        /* any other failure of the Secret Service or its transport */
};

typedef void (*VLActionCallback)(int code);
/* The chosen path, or "" when the panel was cancelled; valid only while the callback runs. */
typedef void (*VLFileCallback)(const char* path);

/* Shows the status item with its menu and turns the termination signal into VL_ACTION_QUIT. When
 * another copy of the application already runs, that copy is brought forward and this process ends
 * here. */
void VLStatusCreate(VLActionCallback callback);
/* Recomputes the item's title, tooltip, state line and update item; `online` non-zero means
 * connected, `update` is the newer version or "". Also puts every ordinary window under the
 * hide-instead-of-close policy; while no tray shows the item, closing a window raises
 * VL_ACTION_QUIT as the quit item does (nothing else could end the application) and iconifying
 * leaves it on the taskbar. */
void VLStatusUpdate(int online, const char* status, const char* update);
/* Removes the item and the signal handling and gives every window its own close behaviour back. A
 * save panel still open closes, and its `done` gets "". */
void VLStatusRemove(void);
/* Brings the application's windows back: de-iconified, shown and focused; a save panel only while
 * it is shown for a request. */
void VLStatusOpen(void);

/* Reads the remembered value of `account`. On VL_STATUS_OK `*value` is a new buffer to release with
 * VLLoginFree; on any other status it is NULL. */
int VLLoginRead(const char* account, char** value);
/* Stores `password` for `account`, or deletes the item when `password` is NULL (a missing item is
 * not an error then). */
int VLLoginSave(const char* account, const char* password);
void VLLoginFree(char* value);

/* Shows a save panel of its own for this request, in the folder that received files go to, with
 * `name` (or a numbered form of it not taken there) proposed; `done` is called exactly once, and
 * the panel is gone before it runs. */
void VLFileSave(const char* name, VLFileCallback done);

#ifdef __cplusplus
}
#endif

#endif /* VELARN_STATUS_H_ */
