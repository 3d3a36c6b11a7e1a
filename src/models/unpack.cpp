// Filled in with its component.
