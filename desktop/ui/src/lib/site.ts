// The host name of the service's public website, as page texts name it. It is fixed with the page and
// does not follow the service address the desktop program talks to.
export const websiteHost = 'corvella.app';
