/*
 * Holds the native texts as Fluent source in five languages and picks one by locale code. The
 * lookup scans the table and hands back a view of that language's whole text; finding a message in
 * it and filling in `$duration` is left to the caller. The views point at string literals, so they
 * stay valid for the whole run and need no freeing or locking. The header must come before the
 * table's definition: its `extern` declaration gives the constant external linkage, which a
 * `const` at namespace scope otherwise lacks.
 */
#include "i18n/resources.h"

namespace app_lib::i18n {

// Each resource: "# System Tray", the four tray menu messages and the four tooltip texts, a blank
// line, "# Dialogs", the four dialog messages, a blank line, "# Windows", the three small windows'
// titles, a blank line, "# Shortcuts", what the two global shortcuts do; every line ends with CR
// LF.
const std::array<EmbeddedResource, 5> kResources = {{
    // English
    {"en-US",
     "# System Tray\r\n"
     "system-tray-open-pellix = Open Pellix\r\n"
     "system-tray-start-note-taking = Start Note Taking\r\n"
     "system-tray-finalize-meeting = Finalize Meeting\r\n"
     "system-tray-quit-completely = Quit Completely\r\n"
     "system-tray-tooltip-idle = Not recording\r\n"
     "system-tray-tooltip-recording = Recording: { $duration }\r\n"
     "system-tray-tooltip-paused = Recording paused: { $duration }\r\n"
     "system-tray-tooltip-interrupted = Not capturing, the sound system stopped (trying again): { "
     "$duration }\r\n"
     "\r\n"
     "# Dialogs\r\n"
     "dialogs-quit-title = Quit Pellix?\r\n"
     "dialogs-quit-message = Notifications for upcoming meetings will stop\r\n"
     "dialogs-quit-button = Quit\r\n"
     "dialogs-cancel-button = Cancel\r\n"
     "\r\n"
     "# Windows\r\n"
     "windows-overlay-title = Pellix Overlay\r\n"
     "windows-notification-title = Pellix Notification\r\n"
     "windows-ask-pellix-panel-title = Ask Pellix\r\n"
     "\r\n"
     "# Shortcuts\r\n"
     "shortcuts-toggle-panel = Show or hide the Ask Pellix panel\r\n"
     "shortcuts-screenshot = Take a screenshot for Ask Pellix\r\n"},
    // Danish
    {"da-DK",
     "# System Tray\r\n"
     "system-tray-open-pellix = Åbn Pellix\r\n"
     "system-tray-start-note-taking = Start Notattagning\r\n"
     "system-tray-finalize-meeting = Afslut Møde\r\n"
     "system-tray-quit-completely = Afslut Fuldstændigt\r\n"
     "system-tray-tooltip-idle = Optager ikke\r\n"
     "system-tray-tooltip-recording = Optager: { $duration }\r\n"
     "system-tray-tooltip-paused = Optagelse på pause: { $duration }\r\n"
     "system-tray-tooltip-interrupted = Optager ikke, lydsystemet stoppede (prøver igen): { "
     "$duration }\r\n"
     "\r\n"
     "# Dialogs\r\n"
     "dialogs-quit-title = Afslut Pellix?\r\n"
     "dialogs-quit-message = Notifikationer for kommende møder vil stoppe\r\n"
     "dialogs-quit-button = Afslut\r\n"
     "dialogs-cancel-button = Annuller\r\n"
     "\r\n"
     "# Windows\r\n"
     "windows-overlay-title = Pellix-overlejring\r\n"
     "windows-notification-title = Pellix-notifikation\r\n"
     "windows-ask-pellix-panel-title = Spørg Pellix\r\n"
     "\r\n"
     "# Shortcuts\r\n"
     "shortcuts-toggle-panel = Vis eller skjul Spørg Pellix-panelet\r\n"
     "shortcuts-screenshot = Tag et skærmbillede til Spørg Pellix\r\n"},
    // Swedish
    {"sv-SE",
     "# System Tray\r\n"
     "system-tray-open-pellix = Öppna Pellix\r\n"
     "system-tray-start-note-taking = Starta Anteckningar\r\n"
     "system-tray-finalize-meeting = Slutför Möte\r\n"
     "system-tray-quit-completely = Avsluta Helt\r\n"
     "system-tray-tooltip-idle = Spelar inte in\r\n"
     "system-tray-tooltip-recording = Spelar in: { $duration }\r\n"
     "system-tray-tooltip-paused = Inspelningen är pausad: { $duration }\r\n"
     "system-tray-tooltip-interrupted = Spelar inte in, ljudsystemet stannade (försöker igen): { "
     "$duration }\r\n"
     "\r\n"
     "# Dialogs\r\n"
     "dialogs-quit-title = Avsluta Pellix?\r\n"
     "dialogs-quit-message = Notifikationer för kommande möten kommer att stoppas\r\n"
     "dialogs-quit-button = Avsluta\r\n"
     "dialogs-cancel-button = Avbryt\r\n"
     "\r\n"
     "# Windows\r\n"
     "windows-overlay-title = Pellix-överlägg\r\n"
     "windows-notification-title = Pellix-notifikation\r\n"
     "windows-ask-pellix-panel-title = Fråga Pellix\r\n"
     "\r\n"
     "# Shortcuts\r\n"
     "shortcuts-toggle-panel = Visa eller dölj panelen Fråga Pellix\r\n"
     "shortcuts-screenshot = Ta en skärmbild till Fråga Pellix\r\n"},
    // Slovak
    {"sk-SK",
     "# System Tray\r\n"
     "system-tray-open-pellix = Otvoriť Pellix\r\n"
     "system-tray-start-note-taking = Spustiť Zapisovanie Poznámok\r\n"
     "system-tray-finalize-meeting = Dokončiť Stretnutie\r\n"
     "system-tray-quit-completely = Ukončiť Úplne\r\n"
     "system-tray-tooltip-idle = Nenahráva sa\r\n"
     "system-tray-tooltip-recording = Nahráva sa: { $duration }\r\n"
     "system-tray-tooltip-paused = Nahrávanie pozastavené: { $duration }\r\n"
     "system-tray-tooltip-interrupted = Nenahráva sa, zvukový systém sa zastavil (skúšame znova): "
     "{ $duration }\r\n"
     "\r\n"
     "# Dialogs\r\n"
     "dialogs-quit-title = Ukončiť Pellix?\r\n"
     "dialogs-quit-message = Notifikácie pre nadchádzajúce stretnutia sa zastavia\r\n"
     "dialogs-quit-button = Ukončiť\r\n"
     "dialogs-cancel-button = Zrušiť\r\n"
     "\r\n"
     "# Windows\r\n"
     "windows-overlay-title = Prekrytie Pellix\r\n"
     "windows-notification-title = Notifikácia Pellix\r\n"
     "windows-ask-pellix-panel-title = Opýtajte sa Pellixu\r\n"
     "\r\n"
     "# Shortcuts\r\n"
     "shortcuts-toggle-panel = Zobraziť alebo skryť panel Opýtajte sa Pellixu\r\n"
     "shortcuts-screenshot = Urobiť snímku obrazovky pre Opýtajte sa Pellixu\r\n"},
    // Spanish
    {"es-ES",
     "# System Tray\r\n"
     "system-tray-open-pellix = Abrir Pellix\r\n"
     "system-tray-start-note-taking = Comenzar a tomar notas\r\n"
     "system-tray-finalize-meeting = Finalizar reunión\r\n"
     "system-tray-quit-completely = Salir completamente\r\n"
     "system-tray-tooltip-idle = Sin grabar\r\n"
     "system-tray-tooltip-recording = Grabando: { $duration }\r\n"
     "system-tray-tooltip-paused = Grabación en pausa: { $duration }\r\n"
     "system-tray-tooltip-interrupted = No se está grabando, el sistema de sonido se detuvo "
     "(reintentando): { $duration }\r\n"
     "\r\n"
     "# Dialogs\r\n"
     "dialogs-quit-title = ¿Salir de Pellix?\r\n"
     "dialogs-quit-message = Las notificaciones de próximas reuniones se detendrán\r\n"
     "dialogs-quit-button = Salir\r\n"
     "dialogs-cancel-button = Cancelar\r\n"
     "\r\n"
     "# Windows\r\n"
     "windows-overlay-title = Superposición de Pellix\r\n"
     "windows-notification-title = Notificación de Pellix\r\n"
     "windows-ask-pellix-panel-title = Pregunta a Pellix\r\n"
     "\r\n"
     "# Shortcuts\r\n"
     "shortcuts-toggle-panel = Mostrar u ocultar el panel Pregunta a Pellix\r\n"
     "shortcuts-screenshot = Hacer una captura de pantalla para Pregunta a Pellix\r\n"},
}};

// The fallback works on whole resources, not on single messages: an id present in the English text
// but absent from the Danish one is not filled in from English here. A new message therefore
// belongs in all five texts under the same id, and the three tooltips that show a time must keep
// `$duration` spelled alike in each language. The result is the complete text, with its comment
// lines and CR LF line ends, and not a copy.
std::string_view resource_for(std::string_view locale) {
  // The scan goes in table order and the first match wins, so a second entry with the same code
  // would never be reached. For "sk-SK" it passes "en-US", "da-DK" and "sv-SE" and returns at the
  // fourth entry. The array's size of 5 must match the number of entries: with fewer initialisers
  // the rest would have an empty locale, and a lookup of "" would then return an empty text.
  for (const auto& r : kResources) {
    // The comparison is by length and bytes, with no folding of case or separators: "da", "DA-DK"
    // and "da_DK" all miss the entry "da-DK". Such codes have to be normalised before the call to
    // get Danish.
    if (r.locale == locale) return r.source;
  }
  // Index 0 must stay the English entry, since the fallback goes by position and not by code;
  // another language placed first would silently become the text for unmatched locales. For
  // "fr-FR" or "" no entry matches, and the result is the same view that "en-US" gets from the
  // loop.
  return kResources[0].source;
}

}  // namespace app_lib::i18n
