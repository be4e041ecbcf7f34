// The settings dialog. A stand-in until the dialog is built: the keyboard, the title bar and the main view
// reach it by this name.


export function openSettings() {}
