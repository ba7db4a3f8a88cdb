/*
 * Maps an errno value to the French phrase that the file streams put after the file name in their
 * error messages. The selected codes have fixed texts, and the rest fall through to the C library.
 */
#include "platform/SystemError.h"

#include <cerrno>
#include <cstring>

// The code is passed in rather than read from errno, so a caller must capture it before another
// call changes it. Phrases start in lower case and have no full stop because they follow a colon.
std::string SystemErrorText(int error) {
  switch (error) {
    case ENOSPC: return "plus d'espace libre sur le périphérique";
    case EDQUOT: return "quota de disque dépassé";
    case EFBIG: return "fichier trop volumineux";
    case EACCES: return "permission refusée";
    case EPERM: return "opération non permise";
    case EROFS: return "système de fichiers en lecture seule";
    case ENOENT: return "aucun fichier ou dossier de ce nom";
    case ENOTDIR: return "un élément du chemin n'est pas un dossier";
    case EISDIR: return "c'est un dossier";
    case EEXIST: return "le fichier existe déjà";
    case ENAMETOOLONG: return "nom de fichier trop long";
    case ELOOP: return "trop de niveaux de liens symboliques";
    case EMFILE: return "trop de fichiers ouverts par le processus";
    case ENFILE: return "trop de fichiers ouverts sur le système";
    case EIO: return "erreur d'entrée-sortie";
    case EPIPE: return "tube fermé par le lecteur";
    case EBADF: return "descripteur de fichier invalide";
    case EINVAL: return "argument invalide";
    case ENOMEM: return "mémoire insuffisante";
    case EBUSY: return "périphérique ou ressource occupé";
    case ETXTBSY: return "fichier exécutable occupé";
    case EXDEV: return "lien entre systèmes de fichiers différents";
    case ENXIO: return "aucun périphérique ou adresse de ce nom";
    case ENODEV: return "aucun périphérique de ce type";
    case ESPIPE: return "déplacement impossible dans ce flux";
    // On Linux EWOULDBLOCK has this same value, so this case covers both and a second label would
    // not compile.
    case EAGAIN: return "ressource temporairement indisponible";
    case EINTR: return "appel système interrompu";
    case ESTALE: return "descripteur de fichier NFS périmé";
    // The text is copied into the returned string at once, since a later strerror call may reuse
    // its buffer.
    default: return std::strerror(error);
  }
}
