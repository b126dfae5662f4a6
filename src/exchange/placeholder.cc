// Replaced as the exchange is built.
