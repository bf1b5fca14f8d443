"""Helpers shared by the daveve package, among them its logger."""
import logging
import sys

__all__ = ["rovazozarizo"]

_FORMAT = "%(asctime)s %(levelname)s %(name)s: %(message)s"


class _FallbackHandler(logging.Handler):
    """Writes warnings and above to stderr while the application has set up
    no logging of its own. As soon as any other handler is reachable from the
    package logger, it stays silent so that no line is written twice; being
    always present, it also keeps the interpreter from printing its
    "No handlers could be found" notice."""

    def __init__(self):
        logging.Handler.__init__(self, logging.WARNING)
        self.setFormatter(logging.Formatter(_FORMAT))

    def _application_configured(self, logger):
        while logger is not None:
            for handler in logger.handlers:
                if handler is not self:
                    return True
            if not logger.propagate:
                return False
            logger = logger.parent
        return False

    def handle(self, record):
        if self._application_configured(logging.getLogger(record.name)):
            return 0
        return logging.Handler.handle(self, record)

    def emit(self, record):
        try:
            stream = sys.stderr
            text = self.format(record)
            if isinstance(text, unicode):
                text = text.encode(getattr(stream, "encoding", None) or "utf-8", "replace")
            stream.write(text + "\n")
            stream.flush()
        except (KeyboardInterrupt, SystemExit):
            raise
        except Exception:
            self.handleError(record)


rovazozarizo = logging.getLogger("daveve")
if not any(isinstance(h, _FallbackHandler) for h in rovazozarizo.handlers):
    rovazozarizo.addHandler(_FallbackHandler())
