// The panel's whole dictionary, handed to i18n before any page renders: imported first by the
// panel, never by the login page.
import { setDictionary } from './i18n';
import { texts } from './texts';

setDictionary(texts);
