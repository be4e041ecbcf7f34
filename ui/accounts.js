// The accounts, Drive, rules and owner-import dialogs. A stand-in until they are built: the add flow reaches the
// owner import by this name.


export function openOwnerImport() {}
