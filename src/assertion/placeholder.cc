// Replaced as the assertion is built.
