// Anchor source of the shared library; its content comes from the internal libraries.
