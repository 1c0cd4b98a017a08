// A database address as it may be shown: the password replaced by ***.
export const redact = (url) => String(url).replace(/\/\/([^:@/]*):[^@/]*@/, '//$1:***@');
